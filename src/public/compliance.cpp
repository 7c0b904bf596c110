/*
 * Keeps the compliance settings: the GDPR and CCPA footer links, the two privacy-page sections and
 * the cookie-consent texts. They are stored as a JSON file in which any text left at a packaged
 * default is written blank, and reading fills each blank with the default of the reader's
 * language. The file record is cached behind a shared mutex, loaded on first use and replaced
 * after each save, and saves take turns on their own mutex. A save trims, fills, cleans and
 * length-checks the texts and tests the privacy page of every supported locale. The privacy body
 * is then served with any earlier data-rights and ccpa sections cut out and fresh ones appended.
 * When core::IsKolvane() holds, nothing is read, saves fail, and the public view and the sections
 * stay off.
 */
#include "public/compliance.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/packaged_text.h"
#include "public/detail.h"
#include "public/html_checks.h"
#include "public/page_texts.h"
#include "public/settings_file.h"
#include "util/html.h"
#include "util/html_tokenizer.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pub {

namespace {

// Limit in bytes for each of the two HTML bodies after cleaning; the other texts are limited in
// UTF-8 characters instead.
constexpr size_t kMaxBodyBytes = 32768;

// The file's record as read (blank texts not yet filled), or nothing when there is no usable
// file: the defaults with the switch off. Loaded on first use, replaced by each save.
struct ComplianceState {
  std::shared_mutex mu;
  bool loaded = false;
  std::optional<ComplianceSettings> file;
  // Held for the whole save, from the file write to the cache update, so two concurrent saves
  // cannot leave the cache holding one save's record while the file holds the other's.
  std::mutex save_mu;
};

// A function-local static, built on first call; C++ makes that initialisation thread-safe.
ComplianceState& state() {
  static ComplianceState s;
  return s;
}

// Uses the translation when it is non-blank and does not come back as the key itself; otherwise it
// uses the built-in English text.
std::string complianceT(std::string_view key, std::string_view builtin) {
  std::string t = util::trim(core::T(key));
  return !t.empty() && t != key ? t : std::string(builtin);
}

// Built on each call, so the titles and cookie texts follow the language in effect for the caller;
// the two bodies are fixed HTML with no translation key.
ComplianceSettings packagedComplianceDefaults() {
  ComplianceSettings d;
  d.GDPRLink = complianceT("compliance.gdpr_link", "Data rights & GDPR");
  d.GDPRTitle = complianceT("compliance.gdpr_title", "Your rights (GDPR)");
  d.GDPRBody =
      "<p>You may access or update your profile data. Contact the site operator to request account deletion "
      "where applicable law allows.</p>";
  d.CCPALink = complianceT("compliance.ccpa_link", "California privacy (CCPA)");
  d.CCPATitle = complianceT("compliance.ccpa_title", "California privacy (CCPA)");
  d.CCPABody =
      "<p>We do not sell personal information. California residents may contact us to exercise applicable "
      "rights.</p>";
  d.CookieTitle = complianceT("compliance.cookie_title", "Cookies & privacy");
  d.CookieBody = complianceT("compliance.cookie_body",
                             "We use cookies for login, security, and essential features. You can accept all "
                             "or use only necessary cookies.");
  return d;
}

// Applies f to the eight texts in a fixed order (the comma operator sequences the calls); Enabled
// is not passed.
template <class F>
void each_text(ComplianceSettings& s, F&& f) {
  f(s.GDPRLink), f(s.GDPRTitle), f(s.GDPRBody), f(s.CCPALink), f(s.CCPATitle), f(s.CCPABody),
      f(s.CookieTitle), f(s.CookieBody);
}

// Replaces only the texts that are blank after trimming, and leaves Enabled as given; s arrives by
// value, so the caller's record is unchanged.
ComplianceSettings withDefaultsFilled(ComplianceSettings s, const ComplianceSettings& d) {
  auto fill = [](std::string& field, const std::string& def) {
    if (util::trim(field).empty()) field = def;
  };
  fill(s.GDPRLink, d.GDPRLink), fill(s.GDPRTitle, d.GDPRTitle), fill(s.GDPRBody, d.GDPRBody);
  fill(s.CCPALink, d.CCPALink), fill(s.CCPATitle, d.CCPATitle), fill(s.CCPABody, d.CCPABody);
  fill(s.CookieTitle, d.CookieTitle), fill(s.CookieBody, d.CookieBody);
  return s;
}

// What is written to the file: a text left as a packaged default (of any language) is written
// blank, so that each visitor reads the default of their own language; only what the
// administrator changed is kept.
ComplianceSettings without_packaged_defaults(ComplianceSettings s) {
  const ComplianceSettings d = packagedComplianceDefaults();
  // Clears a text equal to the current-language default, or one that core::IsPackagedText
  // recognises for its key. The bodies have no key, so only an exact match with the built-in HTML
  // clears them. Example: an unchanged "Your rights (GDPR)" is stored as "", and a reader in
  // another language then gets their own default title.
  auto keep = [](std::string& field, std::string_view key, const std::string& def) {
    if (field == def || (!key.empty() && core::IsPackagedText(key, field))) field.clear();
  };
  keep(s.GDPRLink, "compliance.gdpr_link", d.GDPRLink),
      keep(s.GDPRTitle, "compliance.gdpr_title", d.GDPRTitle);
  keep(s.GDPRBody, "", d.GDPRBody), keep(s.CCPALink, "compliance.ccpa_link", d.CCPALink);
  keep(s.CCPATitle, "compliance.ccpa_title", d.CCPATitle), keep(s.CCPABody, "", d.CCPABody);
  keep(s.CookieTitle, "compliance.cookie_title", d.CookieTitle);
  keep(s.CookieBody, "compliance.cookie_body", d.CookieBody);
  return s;
}

Json to_json(const ComplianceSettings& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["gdpr_link"] = s.GDPRLink;
  j["gdpr_title"] = s.GDPRTitle;
  j["gdpr_body"] = s.GDPRBody;
  j["ccpa_link"] = s.CCPALink;
  j["ccpa_title"] = s.CCPATitle;
  j["ccpa_body"] = s.CCPABody;
  j["cookie_title"] = s.CookieTitle;
  j["cookie_body"] = s.CookieBody;
  return j;
}

// Keys are matched case-insensitively, and a missing or null key keeps the default-constructed
// value. A non-boolean enabled, or any non-string text (recorded through ok and checked after
// every field is read), rejects the whole record.
std::optional<ComplianceSettings> from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ComplianceSettings s;
  bool ok = true;
  auto text = [&](std::string_view key, std::string& out) {
    const Json* v = util::json_find_ci(j, key);
    if (!v || v->is_null()) return;
    if (!v->is_string())
      ok = false;
    else
      out = v->get<std::string>();
  };
  if (const Json* e = util::json_find_ci(j, "enabled"); e && !e->is_null()) {
    if (!e->is_boolean()) return std::nullopt;
    s.Enabled = e->get<bool>();
  }
  text("gdpr_link", s.GDPRLink), text("gdpr_title", s.GDPRTitle), text("gdpr_body", s.GDPRBody);
  text("ccpa_link", s.CCPALink), text("ccpa_title", s.CCPATitle), text("ccpa_body", s.CCPABody);
  text("cookie_title", s.CookieTitle), text("cookie_body", s.CookieBody);
  if (!ok) return std::nullopt;
  return s;
}

// Gives nothing when IsKolvane holds, when read_settings_json yields nothing, or when the record
// is malformed; callers then use the defaults.
std::optional<ComplianceSettings> loadComplianceFromDisk() {
  if (core::IsKolvane()) return std::nullopt;
  auto j = read_settings_json(compliance_settings_path());
  if (!j) return std::nullopt;
  // A file an earlier version wrote holds the defaults themselves, frozen in one language: read
  // them as blank, so that they follow each reader as a file written today does.
  auto s = from_json(*j);
  if (!s) return std::nullopt;
  return without_packaged_defaults(std::move(*s));
}

// Takes a shared lock first as the fast path. Under the exclusive lock it checks loaded again,
// because another thread may have loaded the file between the two locks. Returns a copy, so the
// caller needs no lock afterwards.
std::optional<ComplianceSettings> cached_file_record() {
  ComplianceState& st = state();
  {
    std::shared_lock lock(st.mu);
    if (st.loaded) return st.file;
  }
  std::unique_lock lock(st.mu);
  if (!st.loaded) {
    st.file = loadComplianceFromDisk();
    st.loaded = true;
  }
  return st.file;
}

// Opening and closing tags of the elements no fragment may hold; their content stays.
const re2::RE2& bad_open_tag() {
  // kActiveTags is spliced in as an alternation; (?is) makes the match case-insensitive and lets a
  // tag span lines. Only the tag itself is matched, so the text between tags survives.
  static const re2::RE2 re("(?is)<\\s*(" + std::string(kActiveTags) + ")\\b[^>]*>");
  return re;
}
const re2::RE2& bad_close_tag() {
  static const re2::RE2 re("(?is)</\\s*(" + std::string(kActiveTags) + ")\\s*>");
  return re;
}
// An inline event attribute with the separator before it: white space, or the "/" a browser
// also reads as one (<img/onerror=...>).
const re2::RE2& event_attr() {
  // Example: "<img/onerror=x>" loses "/onerror=x" and becomes "<img>"; the value may be
  // double-quoted, single-quoted or bare up to white space or ">".
  static const re2::RE2 re(R"re((?i)[\s/]+on[a-z]+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))re");
  return re;
}
// One glued to the closing quote of the value before it (<img src="/x.png"onerror=...>): the
// quote stays.
const re2::RE2& glued_event_attr() {
  // Example: "<img src=\"/x.png\"onerror=a>" matches from the closing quote; the replacement puts
  // back only that quote (group 1), giving "<img src=\"/x.png\">".
  static const re2::RE2 re(R"re((?i)(["'])on[a-z]+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))re");
  return re;
}
const re2::RE2& js_link() {
  // The match covers the href or src name, the equals sign, an optional quote and the javascript:
  // scheme, and sanitizeComplianceHTML rewrites that span to name="#".
  static const re2::RE2 re(R"re((?i)\b(href|src)\s*=\s*["']?\s*javascript:)re");
  return re;
}
// Cleans the trimmed body through clean_until_stable and passes on any failure from it unchanged;
// a refusal from fragment_refusal becomes the error message.
Result<std::string> clean_body(std::string_view body) {
  auto cleaned = clean_until_stable(util::trim(body), &sanitizeComplianceHTML);
  if (!cleaned) return cleaned;
  // What the cleaning cannot see (references, controls, shapes it does not remove) meets the
  // rules of every other fragment.
  if (auto refusal = fragment_refusal(*cleaned)) return fail(std::string(*refusal));
  return cleaned;
}

}  // namespace

// When the config directory gives no path, the same relative path is used from the working
// directory.
std::string compliance_settings_path() {
  std::string p = core::ResolveUnderConfigDir("cache/compliance_settings.json");
  return p.empty() ? "cache/compliance_settings.json" : p;
}

// Blank texts in the file record are filled with the defaults of the caller's language on every
// call; the cache itself keeps the blanks.
ComplianceSettings LoadComplianceSettings() {
  ComplianceSettings d = packagedComplianceDefaults();
  auto file = cached_file_record();
  if (!file) return d;
  return withDefaultsFilled(*file, d);
}

ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdpr_link,
                                                   std::string_view gdpr_title, std::string_view gdpr_body,
                                                   std::string_view ccpa_link, std::string_view ccpa_title,
                                                   std::string_view ccpa_body, std::string_view cookie_title,
                                                   std::string_view cookie_body) {
  // Aggregate initialisation, so the argument order must match the member order of
  // ComplianceSettings: Enabled first, then the eight texts.
  return ComplianceSettings{enabled,
                            util::trim(gdpr_link),
                            util::trim(gdpr_title),
                            util::trim(gdpr_body),
                            util::trim(ccpa_link),
                            util::trim(ccpa_title),
                            util::trim(ccpa_body),
                            util::trim(cookie_title),
                            util::trim(cookie_body)};
}

// Only the exact form value "1" turns compliance on; an absent field or any other value turns it
// off.
ComplianceSettings compliance_from_form(http::Request& r) {
  return ParseComplianceSettingsFromForm(
      r.form_value("compliance_enabled") == "1", r.form_value("compliance_gdpr_link"),
      r.form_value("compliance_gdpr_title"), r.form_value("compliance_gdpr_body"),
      r.form_value("compliance_ccpa_link"), r.form_value("compliance_ccpa_title"),
      r.form_value("compliance_ccpa_body"), r.form_value("compliance_cookie_title"),
      r.form_value("compliance_cookie_body"));
}

// Order of passes: active tags, separated event attributes, glued event attributes, then
// javascript: links. The result is trimmed.
std::string sanitizeComplianceHTML(std::string_view body) {
  std::string s(body);
  re2::RE2::GlobalReplace(&s, bad_open_tag(), "");
  re2::RE2::GlobalReplace(&s, bad_close_tag(), "");
  re2::RE2::GlobalReplace(&s, event_attr(), "");
  re2::RE2::GlobalReplace(&s, glued_event_attr(), "\\1");
  re2::RE2::GlobalReplace(&s, js_link(), "\\1=\"#\"");
  return util::trim(s);
}

// Defaults are filled before cleaning, so a blank body is cleaned as the default body. A body that
// cleaning empties fails as err_body_empty. Limits: links 80 characters, titles 120, cookie body
// 960, bodies 32768 bytes. All eight checks are built before the loop, and the first failure in
// field order is the one reported.
Result<ComplianceSettings> validate_compliance(const ComplianceSettings& given) {
  if (core::IsKolvane()) return fail(std::string(kComplianceUnsupported));
  ComplianceSettings s = given;
  each_text(s, [](std::string& t) { t = util::trim(t); });
  s = withDefaultsFilled(std::move(s), packagedComplianceDefaults());
  auto gdpr = clean_body(s.GDPRBody);
  if (!gdpr) return std::unexpected(gdpr.error());
  auto ccpa = clean_body(s.CCPABody);
  if (!ccpa) return std::unexpected(ccpa.error());
  s.GDPRBody = std::move(*gdpr);
  s.CCPABody = std::move(*ccpa);
  auto field = [](const std::string& t, size_t max_chars) -> Result<void> {
    if (util::utf8_count(t) > max_chars) return fail(core::T("admin.compliance.err_too_long"));
    return {};
  };
  auto body = [](const std::string& t) -> Result<void> {
    if (t.empty()) return fail(core::T("admin.compliance.err_body_empty"));
    if (t.size() > kMaxBodyBytes) return fail(core::T("admin.compliance.err_body_long"));
    return {};
  };
  for (auto r :
       {field(s.GDPRLink, 80), field(s.GDPRTitle, 120), body(s.GDPRBody), field(s.CCPALink, 80),
        field(s.CCPATitle, 120), body(s.CCPABody), field(s.CookieTitle, 120), field(s.CookieBody, 960)})
    if (!r) return std::unexpected(r.error());
  // The bodies are served inside the privacy page of every language: that page passes the
  // rules as it will be served with them.
  for (const std::string& locale : core::SupportedLocales())
    if (auto served =
            ServedPublicPageBody("privacy", ResolvePublicPageContent(locale, "privacy")["page.body"], s);
        !served)
      return std::unexpected(served.error());
  return s;
}

Result<void> store_compliance(const ComplianceSettings& validated) {
  if (core::IsKolvane()) return fail(std::string(kComplianceUnsupported));
  ComplianceState& st = state();
  std::lock_guard save(st.save_mu);
  const ComplianceSettings record = without_packaged_defaults(validated);
  if (auto w = write_settings_file(compliance_settings_path(), util::json_encode_indent(to_json(record), 2));
      !w)
    return w;
  // Reads the file back so the cache holds what a later load would read; if that read fails, the
  // record just written is cached instead. The disk work happens before the exclusive lock, so
  // readers are not blocked during it.
  auto reread = loadComplianceFromDisk();
  std::unique_lock lock(st.mu);
  st.file = reread ? reread : std::optional<ComplianceSettings>(record);
  st.loaded = true;
  return {};
}

Result<void> SaveComplianceSettings(const ComplianceSettings& given) {
  auto v = validate_compliance(given);
  if (!v) return std::unexpected(v.error());
  return store_compliance(*v);
}

// Returns an empty view when off; when on, the footer links and the cookie consent are shown
// together.
core::CompliancePublicView CompliancePublicViewForTemplate() {
  core::CompliancePublicView v;
  if (core::IsKolvane()) return v;
  ComplianceSettings s = LoadComplianceSettings();
  if (!s.Enabled) return v;
  v.ShowComplianceFooter = v.ShowCookieConsent = true;
  v.ComplianceGDPRLink = s.GDPRLink;
  v.ComplianceCCPALink = s.CCPALink;
  v.CookieConsentTitle = s.CookieTitle;
  v.CookieConsentBody = s.CookieBody;
  return v;
}

// Example: "<p>a</p><section id=\"ccpa\">x</section><p>b</p>" becomes "<p>a</p><p>b</p>". from
// marks the start of text not yet copied, and sections with other ids are kept.
std::string StripCompliancePrivacySections(std::string_view body) {
  // Read as a browser reads the body: only real section elements go, each from its start tag to
  // the nearest end tag of a section after it.
  const util::HtmlReading reading = util::read_html(body);
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < reading.tokens.size(); ++i) {
    const util::HtmlToken& t = reading.tokens[i];
    if (t.kind != util::HtmlTokenKind::StartTag || t.data != "section") continue;
    const util::HtmlAttribute* id = t.attribute("id");
    if (!id || (id->value != "data-rights" && id->value != "ccpa")) continue;
    size_t j = i + 1;
    while (j < reading.tokens.size() &&
           !(reading.tokens[j].kind == util::HtmlTokenKind::EndTag && reading.tokens[j].data == "section"))
      ++j;
    // Breaking also keeps everything after an unclosed section, including any later matching
    // sections.
    if (j == reading.tokens.size()) break;  // a section never closed stays
    const size_t end = reading.tokens[j].end;
    i = j;
    out.append(body.substr(from, t.begin - from));
    from = end;
  }
  out.append(body.substr(std::min(from, body.size())));
  return util::trim(out);
}

// The link arguments are unnamed and ignored. Titles are HTML-escaped and bodies are inserted as
// given. The ids match those StripCompliancePrivacySections removes, so applying the sections
// again never leaves two copies.
std::string BuildCompliancePrivacySectionsHTML(bool enabled, std::string_view, std::string_view gdpr_title,
                                               std::string_view gdpr_body, std::string_view,
                                               std::string_view ccpa_title, std::string_view ccpa_body) {
  if (!enabled) return "";
  return "<section id=\"data-rights\"><h2>" + util::html_escape(util::trim(gdpr_title)) + "</h2>" +
         util::trim(gdpr_body) + "</section><section id=\"ccpa\"><h2>" +
         util::html_escape(util::trim(ccpa_title)) + "</h2>" + util::trim(ccpa_body) + "</section>";
}

std::string ApplyComplianceToPrivacyBody(std::string_view body) {
  return ApplyComplianceToPrivacyBody(body, LoadComplianceSettings());
}

// Strips first even when disabled, so switching compliance off removes sections inserted earlier.
// New sections follow a newline, or stand alone when the stripped body is empty.
std::string ApplyComplianceToPrivacyBody(std::string_view body, const ComplianceSettings& s) {
  std::string stripped = StripCompliancePrivacySections(body);
  if (core::IsKolvane() || !s.Enabled) return stripped;
  std::string sections = BuildCompliancePrivacySectionsHTML(true, s.GDPRLink, s.GDPRTitle, s.GDPRBody,
                                                            s.CCPALink, s.CCPATitle, s.CCPABody);
  return stripped.empty() ? sections : stripped + "\n" + sections;
}

namespace detail {

// Takes the exclusive lock; the next read loads from disk again.
void reset_compliance_cache() {
  std::unique_lock lock(state().mu);
  state().loaded = false;
  state().file.reset();
}

}  // namespace detail

}  // namespace zb::pub
