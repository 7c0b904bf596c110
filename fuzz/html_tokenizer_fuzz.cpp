// The HTML tokenizer and the tree builder's switches around it (what every stored fragment is
// read with), and the browser-side URL parser (what footer addresses are read with).
#include <string>

#include "fuzz_check.h"
#include "util/html_tokenizer.h"
#include "util/web_url.h"

using namespace zb;

namespace {

bool same_tag(const util::HtmlToken& a, const util::HtmlToken& b) {
  if (a.kind != b.kind || a.data != b.data || a.self_closing != b.self_closing) return false;
  if (a.attributes.size() != b.attributes.size()) return false;
  for (size_t i = 0; i < a.attributes.size(); ++i)
    if (a.attributes[i].name != b.attributes[i].name || a.attributes[i].value != b.attributes[i].value)
      return false;
  return true;
}

}  // namespace

ZB_FUZZ_ENTRY {
  std::string_view text = fuzz::as_text(data, size);
  const util::HtmlReading reading = util::read_html(text);
  size_t last_end = 0;
  for (const auto& t : reading.tokens) {
    fuzz::check(t.begin <= t.end && t.end <= text.size(), "a token outside its input");
    fuzz::check(t.begin >= last_end, "tokens out of order");
    last_end = t.end;
    for (const auto& a : t.attributes) {
      fuzz::check(t.begin <= a.begin && a.begin <= a.end && a.end <= t.end, "an attribute outside its tag");
      fuzz::check(a.begin <= a.value_begin && a.value_begin <= a.value_end && a.value_end <= a.end,
                  "a value outside its attribute");
    }
    if (t.kind != util::HtmlTokenKind::StartTag) continue;
    // A start tag's source, read alone, is that tag again.
    std::string_view source = text.substr(t.begin, t.end - t.begin);
    fuzz::check(source.starts_with('<') && source.ends_with('>'), "a start tag that is no <...>");
    const util::HtmlReading alone = util::read_html(source);
    fuzz::check(!alone.tokens.empty() && same_tag(alone.tokens[0], t),
                "a start tag that reads differently alone");
  }
  // A comment ends at a ">" unless the input ends first.
  for (const auto& t : reading.tokens)
    if (t.kind == util::HtmlTokenKind::Comment)
      fuzz::check(t.end == text.size() || (t.end > t.begin && text[t.end - 1] == '>'),
                  "a comment that ends at no \">\"");

  if (auto u = util::parse_web_url(text)) {
    const std::string href = u->href();
    fuzz::check(util::parse_web_url(href).has_value(), "a serialised URL that does not parse");
  }
  (void)util::parse_web_host(text);
  return 0;
}
