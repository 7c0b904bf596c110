// The URL and path cleaners: the pieces of tracker-sent URLs, page paths in their stored form,
// query pairs, cuts, the privacy filters and URL templates, and the URL module they stand on.
#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "pipeline/classify/classify.h"
#include "pipeline/classify/privacy.h"
#include "pipeline/classify/url_parts.h"
#include "util/url.h"
#include "util/utf8.h"

using namespace zb;

// Feeds one text to every cleaner. Sizes must stay within bounds, canonical paths must not change
// on a second pass, cuts must be heads of the text, and escaping followed by unescaping must give
// back the same text.
ZB_FUZZ_ENTRY {
  std::string_view text = fuzz::as_text(data, size);

  pipeline::UrlParts parts = pipeline::split_url(text);
  fuzz::check(parts.path.size() + parts.query.size() + parts.fragment.size() <= text.size(),
              "URL pieces longer than the URL");
  std::string host = pipeline::host_name(parts.host);
  fuzz::check(host.size() <= parts.host.size(), "a host name longer than its host");

  // The stored form is stable.
  std::string path = pipeline::canonical_path(text);
  fuzz::check(pipeline::canonical_path(path) == path, "a canonical path that changes again");

  (void)pipeline::parse_query_pairs(text);
  (void)pipeline::parse_query_lenient(text);
  (void)pipeline::query_unescape_lenient(text);
  const bool valid = util::utf8_valid(text);
  for (size_t max : {size_t{0}, size_t{1}, size_t{7}, text.size() / 2, size_t{512}}) {
    // The limits cover an empty cut, cuts of one byte and seven bytes, a cut through the middle,
    // and a limit larger than most inputs.
    std::string_view cut = pipeline::cut_url_text(text, max);
    fuzz::check(cut.size() <= max && text.starts_with(cut), "a cut that is no head of its text");
    // A cut that keeps the whole text has no following byte to check.
    if (cut.size() == text.size()) continue;
    const auto next = static_cast<unsigned char>(text[cut.size()]);
    // A byte of the form 10xxxxxx continues a character. In valid UTF-8, cutting "é" (C3 A9) after
    // C3 leaves A9 next, and the check fails.
    fuzz::check(!valid || (next & 0xC0) != 0x80, "a cut inside a character");
    // A cut may not end one or two bytes into a full %XX escape: in "ab%41", the cuts "ab%" and
    // "ab%4" both put pct at the "%" and fail.
    for (size_t back = 1; back <= 2 && back <= cut.size(); ++back) {
      const size_t pct = cut.size() - back;
      fuzz::check(!(text[pct] == '%' && pct + 2 < text.size() &&
                    std::isxdigit(static_cast<unsigned char>(text[pct + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(text[pct + 2]))),
                  "a cut inside an escape");
    }
  }

  std::string stripped = pipeline::StripSensitiveQuery(text);
  std::string stripped_path = pipeline::StripSensitiveQueryFromPath(text);
  (void)stripped;
  (void)stripped_path;
  std::string tmpl = pipeline::URLTemplate(text);
  fuzz::check(tmpl.size() <= 500, "a URL template past 500 bytes");

  if (auto u = util::url_parse(text)) {
    (void)u->hostname();
    (void)u->port();
    (void)u->request_uri();
    // The serialised form is only parsed again; the result of that parse is not checked.
    std::string again = u->str();
    (void)util::url_parse(again);
  }
  if (auto u = util::url_parse_request_uri(text)) (void)u->escaped_path();
  if (auto p = util::path_unescape(text))
    fuzz::check(util::path_unescape(util::escape_path(*p)).value_or("") == *p,
                "an escaped path that does not decode to itself");
  if (auto q = util::query_unescape(text))
    fuzz::check(util::query_unescape(util::query_escape(*q)).value_or("") == *q,
                "an escaped query value that does not decode to itself");
  (void)util::parse_query(text);
  (void)util::is_host_name(text);
  return 0;
}
