#include "public/site_embed.h"

#include <re2/re2.h>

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

// src and href values, quoted or not (an unquoted value is a URL all the same).
const re2::RE2& resource_attr() {
  static const re2::RE2 re(R"re((?i)\b(?:src|href)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  return re;
}
const re2::RE2& any_tag() {
  static const re2::RE2 re("(?is)<[^>]+>");
  return re;
}
const re2::RE2& any_tag_captured() {
  static const re2::RE2 re("(?is)(<[^>]+>)");
  return re;
}
const re2::RE2& meta_or_link() {
  static const re2::RE2 re(R"re((?is)^<\s*(meta|link)\b)re");
  return re;
}
const re2::RE2& comment() {
  static const re2::RE2 re("(?s)<!--.*?-->");
  return re;
}
// A script element as a browser reads it: the tag name ends at white space, "/" or ">" (so
// <script-x> is not one) and so does the end tag's (</script > ends it).
const re2::RE2& script_element() {
  static const re2::RE2 re(R"re((?is)(<script(?:[\s/][^>]*)?>)(.*?)(</script(?:[\s/][^>]*)?>))re");
  return re;
}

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

std::optional<std::string_view> resource_refusal(std::string_view text) {
  for (const auto& view : check_views(text)) {
    re2::StringPiece in(view);
    std::string dq, sq, bare;
    while (re2::RE2::FindAndConsume(&in, resource_attr(), &dq, &sq, &bare)) {
      const std::string& v = !dq.empty() ? dq : !sq.empty() ? sq : bare;
      if (!acceptable_resource(v)) return kResourceURLs;
      dq.clear(), sq.clear(), bare.clear();
    }
  }
  return std::nullopt;
}

// The rules both texts share, in order: length, NUL, the fragment rules, resource URLs.
Result<void> common_rules(std::string_view text, std::string_view examined, size_t max_bytes,
                          std::string_view keeps) {
  if (text.size() > max_bytes)
    return fail(util::sprintf("content exceeds max length (%d characters)", max_bytes));
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kControlChars));
  if (auto refusal = fragment_refusal(examined, keeps)) return fail(std::string(*refusal));
  if (auto refusal = resource_refusal(examined)) return fail(std::string(*refusal));
  return {};
}

std::vector<std::string> tags_of(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text);
  re2::StringPiece tag;
  while (re2::RE2::FindAndConsume(&in, any_tag_captured(), &tag)) out.emplace_back(tag);
  return out;
}

}  // namespace

Result<std::string> SanitizeCustomMetaHTML(std::string_view text) {
  std::string t = util::trim(text);
  if (t.empty()) return t;
  if (auto r = common_rules(t, t, kMaxHeadBytes, kHeadKeeps); !r) return std::unexpected(r.error());
  for (const auto& view : check_views(t))
    for (const auto& tag : tags_of(view)) {
      std::string trimmed = util::trim(tag);
      if (!re2::RE2::PartialMatch(trimmed, meta_or_link()) && !trimmed.starts_with("<!--"))
        return fail(std::string(kHeadTagsOnly));
    }
  std::string rest = t;
  re2::RE2::GlobalReplace(&rest, any_tag(), "");
  re2::RE2::GlobalReplace(&rest, comment(), "");
  if (!util::trim(rest).empty()) return fail(std::string(kHeadNoText));
  std::vector<std::string> kept;
  for (const auto& tag : tags_of(t)) kept.push_back(util::trim(tag));
  return util::join(kept, "\n");
}

Result<std::string> SanitizeCustomFooterHTML(std::string_view text) {
  std::string t = util::trim(text);
  if (t.empty()) return t;
  std::string examined = t;
  re2::RE2::GlobalReplace(&examined, script_element(), "\\1\\3");
  if (auto r = common_rules(t, examined, kMaxFooterBytes, kFooterKeeps); !r)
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
