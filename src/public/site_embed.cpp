#include "public/site_embed.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/config.h"
#include "public/html_checks.h"
#include "public/settings_file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zb::pub {

namespace {

constexpr size_t kMaxHeadBytes = 8192;
constexpr size_t kMaxFooterBytes = 32768;
// What each text keeps of the active elements: the head is made of meta and link tags (a script
// there is refused by the head's own rule, with its own message); the footer may load or hold
// scripts and style sheets (their addresses checked).
constexpr std::string_view kHeadKeeps = "meta|link|script";
constexpr std::string_view kFooterKeeps = "script|link";
constexpr std::string_view kResourceURLs = "resource URLs must use http(s), //, or site-relative paths";
constexpr std::string_view kHeadTagsOnly =
    "only <meta>, <link> tags and HTML comments are allowed in head meta HTML";
constexpr std::string_view kHeadNoText = "head meta HTML must contain only meta/link tags and comments";
constexpr std::string_view kHeadHttpEquiv =
    "only content-type, content-language, default-style, x-ua-compatible and x-dns-prefetch-control are "
    "allowed as meta http-equiv in head meta HTML";

struct EmbedState {
  std::shared_mutex mu;
  SiteEmbedSettings current;
  std::mutex save_mu;  // one save at a time, so the file and the copy agree
};

EmbedState& state() {
  static EmbedState s;
  return s;
}

bool acceptable_resource(std::string_view value) {
  std::string v = util::to_lower(util::trim(value));
  return v.empty() || v.starts_with("#") || v.starts_with("http://") || v.starts_with("https://") ||
         v.starts_with("/");  // "//" included
}

bool is_word_char(char c) {
  return util::is_alnum(c) || c == '_';
}

// An attribute the resource rule reads: src or href, also at the end of a longer name after a
// separator (data-src, xlink:href).
bool resource_attribute(std::string_view name) {
  for (std::string_view word : {"src", "href"})
    if (name.ends_with(word) &&
        (name.size() == word.size() || !is_word_char(name[name.size() - word.size() - 1])))
      return true;
  return false;
}

std::optional<std::string_view> resource_refusal(const util::HtmlReading& reading) {
  for (const auto& t : reading.tokens)
    for (const auto& a : t.attributes)
      if (resource_attribute(a.name) && !acceptable_resource(url_attribute_text(a.value)))
        return kResourceURLs;
  return std::nullopt;
}

// The rules both texts share, in order: length, NUL, the fragment rules, resource URLs.
Result<void> common_rules(std::string_view text, const util::HtmlReading& reading, size_t max_bytes,
                          const FragmentOptions& options) {
  if (text.size() > max_bytes)
    return fail(util::sprintf("content exceeds max length (%d characters)", max_bytes));
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kControlChars));
  if (auto refusal = fragment_refusal(text, reading, options)) return fail(std::string(*refusal));
  if (auto refusal = resource_refusal(reading)) return fail(std::string(*refusal));
  return {};
}

bool is_head_tag(const util::HtmlToken& t) {
  return t.kind == util::HtmlTokenKind::StartTag && (t.data == "meta" || t.data == "link");
}

// What a meta http-equiv may say in every page's head: nothing that reloads or sends the page
// elsewhere (refresh), sets cookies or limits what the page may load and run (a content security
// policy), which would reach the console's own pages too.
bool harmless_http_equiv(std::string_view value) {
  const std::string v = util::to_lower(util::trim(value));
  for (std::string_view ok :
       {"content-type", "content-language", "default-style", "x-ua-compatible", "x-dns-prefetch-control"})
    if (v == ok) return true;
  return false;
}

// The head rules on a head text; the text as it is stored and served: its meta, link and
// comment tags as written, one per line.
Result<std::string> checked_head(std::string_view t) {
  const util::HtmlReading reading = util::read_html(t);
  if (auto r = common_rules(t, reading, kMaxHeadBytes, {kHeadKeeps}); !r) return std::unexpected(r.error());
  using util::HtmlTokenKind;
  for (const auto& tok : reading.tokens) {
    const bool comment = tok.kind == HtmlTokenKind::Comment && !tok.bogus;
    if (tok.kind != HtmlTokenKind::Text && !comment && !is_head_tag(tok))
      return fail(std::string(kHeadTagsOnly));
  }
  for (const auto& tok : reading.tokens) {
    // A comment holding ">" reads differently to a reader that ends comments at the first one.
    const bool text = tok.kind == HtmlTokenKind::Text && !util::trim(tok.data).empty();
    if (text || (tok.kind == HtmlTokenKind::Comment && tok.data.find('>') != std::string::npos))
      return fail(std::string(kHeadNoText));
  }
  std::vector<std::string> kept;
  for (const auto& tok : reading.tokens) {
    for (const auto& a : tok.attributes)
      if (tok.data == "meta" && a.name == "http-equiv" && !harmless_http_equiv(a.value))
        return fail(std::string(kHeadHttpEquiv));
    if (tok.kind != HtmlTokenKind::Text) kept.push_back(util::trim(t.substr(tok.begin, tok.end - tok.begin)));
  }
  return util::join(kept, "\n");
}

}  // namespace

Result<std::string> SanitizeCustomMetaHTML(std::string_view text) {
  std::string t = util::trim(text);
  if (t.empty()) return t;
  auto served = checked_head(t);
  if (!served) return served;
  // What is stored is what every page serves: it passes the same rules.
  if (auto again = checked_head(*served); !again) return again;
  return served;
}

Result<std::string> SanitizeCustomFooterHTML(std::string_view text) {
  std::string t = util::trim(text);
  if (t.empty()) return t;
  if (auto r = common_rules(t, util::read_html(t), kMaxFooterBytes, {kFooterKeeps, true}); !r)
    return std::unexpected(r.error());
  return t;
}

Result<SiteEmbedSettings> validate_site_embed(std::string_view head, std::string_view footer) {
  auto h = SanitizeCustomMetaHTML(head);
  if (!h) return fail_wrap("meta HTML validation failed", h.error());
  auto f = SanitizeCustomFooterHTML(footer);
  if (!f) return fail_wrap("footer HTML validation failed", f.error());
  return SiteEmbedSettings{std::move(*h), std::move(*f)};
}

std::string site_embed_path() {
  std::string p = core::ResolveUnderConfigDir("cache/site_embed.json");
  return p.empty() ? "cache/site_embed.json" : p;
}

Result<void> store_site_embed(const SiteEmbedSettings& settings) {
  Json j = Json::object();
  j["custom_meta_html"] = settings.CustomMetaHTML;
  j["custom_footer_html"] = settings.CustomFooterHTML;
  std::lock_guard save(state().save_mu);
  if (auto w = write_settings_file(site_embed_path(), util::json_encode_indent(j, 2) + "\n"); !w)
    return fail_wrap("write site embed cache", w.error());
  std::unique_lock lock(state().mu);
  state().current = settings;
  return {};
}

Result<void> SaveSiteEmbed(std::string_view head, std::string_view footer) {
  auto v = validate_site_embed(head, footer);
  if (!v) return std::unexpected(v.error());
  return store_site_embed(*v);
}

Result<void> LoadSiteEmbedCache() {
  auto text = read_settings_text(site_embed_path());
  SiteEmbedSettings loaded;
  if (!text) {
    if (text.error().code != ENOENT) return fail_wrap("read site embed cache", text.error());
  } else {
    auto j = util::json_parse(*text);
    if (!j) return fail_wrap("parse site embed cache", j.error());
    if (!j->is_object()) return fail("parse site embed cache: not an object");
    auto member = [&](std::string_view key, std::string& out) -> Result<void> {
      const Json* v = util::json_find_ci(*j, key);
      if (!v || v->is_null()) return {};
      if (!v->is_string()) return fail("parse site embed cache: " + std::string(key) + " is not text");
      out = v->get<std::string>();
      return {};
    };
    if (auto r = member("custom_meta_html", loaded.CustomMetaHTML); !r) return r;
    if (auto r = member("custom_footer_html", loaded.CustomFooterHTML); !r) return r;
  }
  std::unique_lock lock(state().mu);
  state().current = std::move(loaded);
  return {};
}

std::pair<std::string, std::string> GetSiteEmbed() {
  std::shared_lock lock(state().mu);
  return {state().current.CustomMetaHTML, state().current.CustomFooterHTML};
}

}  // namespace zb::pub
