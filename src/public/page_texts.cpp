/*
 * Builds each public page's texts in layers: the language pack file for the locale, the stored
 * overlay over it, then a blank title or body filled from the fallback language's merged texts,
 * then brand placeholders. On read, overlay texts equal to any loaded language's packaged text are
 * dropped. A save checks the new texts and also the page as it would be served with them: the
 * candidate is passed through overlay_of, fallback_texts, apply_overlay and resolve in place of
 * the stored overlay. Only then is the file written, under a mutex that deletes also take.
 */
#include "public/page_texts.h"

#include <re2/re2.h>

#include <filesystem>
#include <mutex>

#include "core/brand.h"
#include "core/build_settings.h"
#include "core/i18n.h"
#include "public/compliance.h"
#include "public/custom_pages.h"
#include "public/html_checks.h"
#include "public/settings_file.h"
#include "util/html.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pub {

namespace {

// These two keys are the only ones ensure_required adds and the fallback fills; other keys in a
// file pass through the merge untouched.
constexpr const char* kTitle = "page.title";
constexpr const char* kBody = "page.body";

// One overlay write at a time: they share their temporary file names.
std::mutex& overlay_mu() {
  // A function-local static, built on first use and shared by SavePublicPageOverlay and
  // DeletePublicPageOverlay.
  static std::mutex mu;
  return mu;
}

// Every failure gives an empty map rather than an error: an empty path (unknown page or locale), a
// missing, unreadable or non-JSON file, or a non-object. A single non-string value also discards
// every key, so one number in the file empties the whole map.
PageTexts readJSONStringMap(const std::string& path) {
  if (path.empty()) return {};
  auto j = read_settings_json(path);
  if (!j || !j->is_object()) return {};
  PageTexts out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Key by key: top wins, keys only in base stay, and an empty string in top still replaces a base
// text.
void merge_over(PageTexts& base, const PageTexts& top) {
  for (const auto& [k, v] : top) base[k] = v;
}

// Adds empty entries only where a key is missing; an existing text, even a blank one, is left as
// it is.
void ensure_required(PageTexts& t) {
  t.try_emplace(kTitle);
  t.try_emplace(kBody);
}

// The host is escaped so that its dots match literally in the patterns below.
std::string quoted_host(const char* host) {
  return re2::RE2::QuoteMeta(host);
}

// Matches a whole paragraph naming both hosts, the first brand's first, each followed by its
// (intl) or (cn) mark, with an optional full stop. Matching ignores case and lets a dot cross
// newlines. The pattern is built once.
const re2::RE2& english_official_paragraph() {
  static const re2::RE2 re("(?is)<p(?:\\s[^>]*)?>\\s*Official\\s+site:\\s*<a\\b[^>]*>\\s*" +
                           quoted_host(core::build::kBrand1Host) +
                           "\\s*</a>\\s*\\(intl\\)\\s*/\\s*<a\\b[^>]*>\\s*" +
                           quoted_host(core::build::kBrand2Host) + "\\s*</a>\\s*\\(cn\\)\\s*\\.?\\s*</p>");
  return re;
}

// The Chinese paragraph accepts the two hosts in either order and any text after them up to the
// closing tag.
const re2::RE2& chinese_official_paragraph() {
  const std::string a = quoted_host(core::build::kBrand1Host), b = quoted_host(core::build::kBrand2Host);
  auto pair = [](const std::string& first, const std::string& second) {
    return "<a\\b[^>]*>\\s*" + first + "\\s*</a>\\s*/\\s*<a\\b[^>]*>\\s*" + second + "\\s*</a>";
  };
  static const re2::RE2 re("(?is)<p(?:\\s[^>]*)?>\\s*官网：\\s*(?:" + pair(a, b) + "|" + pair(b, a) +
                           ")[^<]*</p>");
  return re;
}

// Replaces every match of re in text by the literal replacement.
std::string replace_literal(const std::string& text, const re2::RE2& re, const std::string& replacement) {
  // RE2's own global replace reads "\\1" in the replacement: walk the matches by hand.
  std::string out;
  // last marks the end of what has been copied so far; rest is the text after the previous match.
  const char* last = text.data();
  re2::StringPiece rest(text);
  while (!rest.empty()) {
    re2::StringPiece m;
    // An empty match ends the walk, so the loop cannot spin in place; the remainder is then copied
    // unchanged.
    if (!re.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1) || m.empty()) break;
    out.append(last, m.data() - last);
    out += replacement;
    last = m.data() + m.size();
    rest = re2::StringPiece(last, text.data() + text.size() - last);
  }
  out.append(last, text.data() + text.size() - last);
  return out;
}

// Applies the same checks as PublicPageOverlayPath but points into the language pack directory; an
// empty result makes readJSONStringMap return an empty map.
std::string pack_file_path(std::string_view locale, std::string_view stem) {
  std::string loc = core::NormalizeLocale(locale);
  std::string s = util::trim(stem);
  if (loc.empty() || s.empty() || !IsPublicPageOverlayStem(s)) return "";
  return core::language_dir() + "/" + loc + "/public/" + s + ".json";
}

}  // namespace

// The stem is trimmed first, so " help " counts; the comparison is case-sensitive.
bool is_builtin_page_stem(std::string_view stem) {
  std::string s = util::trim(stem);
  for (auto b : kBuiltinPageStems)
    if (s == b) return true;
  return false;
}

std::string page_fallback_language() {
  return core::IsKolvane() ? "zh-cn" : "en";
}

bool IsPublicPageOverlayStem(std::string_view stem) {
  return is_builtin_page_stem(stem) || IsCustomPublicPageStem(stem);
}

// For example, " terms " gives "/terms", and an unknown stem gives "/".
std::string PublicPageRoutePath(std::string_view stem) {
  return IsPublicPageOverlayStem(stem) ? "/" + util::trim(stem) : "/";
}

// For example, a locale that normalises to "en" with the stem "about" gives
// cache/public_pages/en/about.json.
std::string PublicPageOverlayPath(std::string_view locale, std::string_view stem) {
  std::string loc = core::NormalizeLocale(locale);
  std::string s = util::trim(stem);
  if (loc.empty() || s.empty() || !IsPublicPageOverlayStem(s)) return "";
  return std::string(kPublicPagesDir) + "/" + loc + "/" + s + ".json";
}

PageTexts loadPublicPageLanguageFile(std::string_view locale, std::string_view stem) {
  return readJSONStringMap(pack_file_path(locale, stem));
}

namespace {

// An overlay without the texts that are a language pack's own text of the page, in whichever
// language: an earlier editor stored the packaged text as it showed (the fallback language's,
// in a language without one), which is no choice of the administrator's. Such a text reads as
// left unchanged, so that each language shows its own.
PageTexts without_packaged_texts(PageTexts overlay, std::string_view stem) {
  // True when the overlay's trimmed, non-empty text equals this page's trimmed packaged text in
  // any loaded locale. Each call reads one pack file per loaded locale.
  auto packaged = [&](const char* key) {
    auto it = overlay.find(key);
    if (it == overlay.end()) return false;
    const std::string text = util::trim(it->second);
    if (text.empty()) return false;
    for (const auto& code : core::loaded_locales())
      if (text == util::trim(loadPublicPageLanguageFile(code, stem)[key])) return true;
    return false;
  };
  // Once a key is erased, the merge leaves the pack's text for that key in place.
  for (const char* key : {kTitle, kBody})
    if (packaged(key)) overlay.erase(key);
  return overlay;
}

}  // namespace

// The visitor and editor views both read overlays through this, so a stored copy of a packaged
// text never shows as an edit.
PageTexts readPublicPageOverlayFile(std::string_view locale, std::string_view stem) {
  return without_packaged_texts(readJSONStringMap(PublicPageOverlayPath(locale, stem)), stem);
}

namespace {

// The overlay of (locale, stem): the stored one, or the one a save is about to write.
PageTexts overlay_of(std::string_view locale, std::string_view stem, const PageTexts* candidate,
                     std::string_view candidate_locale) {
  // Locales are compared after normalising. Only the candidate's own locale reads the candidate;
  // every other locale reads its stored file.
  if (candidate && core::NormalizeLocale(locale) == core::NormalizeLocale(candidate_locale))
    return without_packaged_texts(*candidate, stem);  // read as it will be once stored
  return readPublicPageOverlayFile(locale, stem);
}

PageTexts fallback_texts(std::string_view stem, const PageTexts* candidate,
                         std::string_view candidate_locale) {
  // The fallback language's own view: its pack plus its overlay, or the candidate when the save is
  // for that language. Saving in the fallback language therefore also changes what other languages
  // fall back to.
  std::string fb = page_fallback_language();
  PageTexts t = loadPublicPageLanguageFile(fb, stem);
  merge_over(t, overlay_of(fb, stem, candidate, candidate_locale));
  ensure_required(t);
  return t;
}

PageTexts apply_overlay(PageTexts base, std::string_view locale, std::string_view stem,
                        const PageTexts* candidate, std::string_view candidate_locale) {
  // An unknown page gets base back unchanged, with no required keys added.
  if (!IsPublicPageOverlayStem(stem)) return base;
  merge_over(base, overlay_of(locale, stem, candidate, candidate_locale));
  ensure_required(base);
  PageTexts fb = fallback_texts(stem, candidate, candidate_locale);
  // Only a title or body that is blank after trimming is filled, and only from a non-blank
  // fallback; the filled text is the trimmed fallback.
  for (const char* key : {kTitle, kBody}) {
    std::string fallback = util::trim(fb[key]);
    if (util::trim(base[key]).empty() && !fallback.empty()) base[key] = fallback;
  }
  return base;
}

PageTexts resolve(std::string_view locale, std::string_view stem, const PageTexts* candidate,
                  std::string_view candidate_locale) {
  if (!IsPublicPageOverlayStem(stem)) return {};
  PageTexts t =
      apply_overlay(loadPublicPageLanguageFile(locale, stem), locale, stem, candidate, candidate_locale);
  // Placeholders are replaced in every key and after the fallback fill, so fallback texts are
  // branded too.
  for (auto& [k, v] : t) v = ApplyBrandPlaceholders(v);
  return t;
}

}  // namespace

PageTexts fallbackPublicPageContent(std::string_view stem) {
  return fallback_texts(stem, nullptr, "");
}

PageTexts ApplyPublicPageOverlay(PageTexts base, std::string_view locale, std::string_view stem) {
  return apply_overlay(std::move(base), locale, stem, nullptr, "");
}

// The editor's view: no fallback fill and no placeholders, so a blank text here means the language
// has none of its own.
PageTexts EffectivePublicPageContent(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return {};
  PageTexts t = loadPublicPageLanguageFile(locale, stem);
  merge_over(t, readPublicPageOverlayFile(locale, stem));
  ensure_required(t);
  return t;
}

PageTexts ResolvePublicPageContent(std::string_view locale, std::string_view stem) {
  return resolve(locale, stem, nullptr, "");
}

PageTexts ResolvePublicPageContentWith(std::string_view locale, std::string_view stem,
                                       const PageTexts& overlay) {
  // Passing locale as the candidate locale means only that language reads the candidate, plus the
  // fallback step when locale is the fallback language.
  return resolve(locale, stem, &overlay, locale);
}

Result<std::string> ServedPublicPageBody(std::string_view stem, std::string_view body,
                                         const ComplianceSettings& compliance) {
  // Only the trimmed stem "privacy" gets the compliance sections; the fragment check runs on the
  // final text.
  std::string served =
      util::trim(stem) == "privacy" ? ApplyComplianceToPrivacyBody(body, compliance) : std::string(body);
  if (auto refusal = fragment_refusal(served)) return fail(std::string(*refusal));
  return served;
}

bool PublicPageOverlayConfigured(std::string_view locale, std::string_view stem) {
  std::string p = PublicPageOverlayPath(locale, stem);
  std::error_code ec;
  // An error from exists counts as absent, and a directory at the path does not count as
  // configured.
  return !p.empty() && std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec);
}

std::string ApplyBrandPlaceholders(std::string_view text_in) {
  if (text_in.empty()) return "";
  // The link is the official link URL, else the brand URL; the host is the brand host, else the
  // first built-in host.
  std::string link = util::trim(core::GetOfficialLinkURL());
  if (link.empty()) link = util::trim(core::GetBrandURL());
  std::string host = util::trim(core::GetBrandHost());
  if (host.empty()) host = core::build::kBrand1Host;
  const std::string a = "<a href=\"" + util::html_escape(link) + "\" rel=\"noopener\" target=\"_blank\">" +
                        util::html_escape(host) + "</a>";
  std::string text(text_in);
  // The paragraph rewrites run before the placeholder scan, and each turns both hosts into the
  // single active-brand anchor.
  text = replace_literal(text, english_official_paragraph(), "<p>Official site: " + a + ".</p>");
  text = replace_literal(text, chinese_official_paragraph(), "<p>官网：" + a + "。</p>");
  // Every placeholder name starts with "{Brand" or "{brand", so when neither appears the text is
  // returned as it is.
  if (text.find("{Brand") == std::string::npos && text.find("{brand") == std::string::npos) return text;
  // true marks a link placeholder and false a host one. Matching is case-sensitive, so
  // "{BRANDURL}" stays as written.
  static constexpr std::pair<std::string_view, bool> kNames[] = {
      {"{BrandURL}", true}, {"{brand_url}", true}, {"{BrandHost}", false}, {"{brand_host}", false}};
  const std::string link_text = util::html_escape(link), host_text = util::html_escape(host);
  std::string out;
  out.reserve(text.size());
  // A single left-to-right scan: inserted text is never rescanned, so a link that contains a
  // placeholder name is not expanded again. For example, "See {brand_host}." with host H gives
  // "See H." with H escaped.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '{')
      for (const auto& [name, is_link] : kNames)
        if (std::string_view(text).substr(i).starts_with(name)) {
          out += is_link ? link_text : host_text;
          i += name.size();
          replaced = true;
          break;
        }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

Result<CheckedPageTexts> SanitizePublicPageHTML(std::string_view title_in, std::string_view body_in) {
  std::string title = util::trim(title_in), body = util::trim(body_in);
  // Both lengths are measured after trimming. The title limit counts UTF-8 characters and the body
  // limit counts bytes.
  if (util::utf8_count(title) > 120) return fail("page title exceeds 120 characters");
  if (body.size() > 32768) return fail("page body exceeds max length (32768 bytes)");
  if (title.find('\0') != std::string::npos || body.find('\0') != std::string::npos)
    return fail(std::string(kControlChars));
  // An empty body skips the fragment rules.
  if (!body.empty())
    if (auto refusal = fragment_refusal(body)) return fail(std::string(*refusal));
  return CheckedPageTexts{std::move(title), std::move(body)};
}

Result<void> SavePublicPageOverlay(std::string_view locale, std::string_view stem, const PageTexts& texts) {
  if (!IsPublicPageOverlayStem(stem)) return fail("invalid public page stem");
  if (core::NormalizeLocale(locale).empty()) return fail("invalid language folder");
  // A missing key reads as empty, so a save holding only a title stores an empty body.
  auto get = [&texts](const char* key) {
    auto it = texts.find(key);
    return it == texts.end() ? std::string() : it->second;
  };
  auto checked = SanitizePublicPageHTML(get(kTitle), get(kBody));
  if (!checked) return std::unexpected(checked.error());
  // What visitors of this language will be served once it is written passes the same rules.
  const PageTexts written = {{kTitle, checked->title}, {kBody, checked->body}};
  // The candidate is resolved as visitors will get it (fallback-filled and branded) and then
  // checked with the current compliance settings. A blank body is therefore checked as the
  // fallback body it will show.
  auto served = ServedPublicPageBody(stem, ResolvePublicPageContentWith(locale, stem, written)[kBody],
                                     LoadComplianceSettings());
  if (!served) return std::unexpected(served.error());
  Json j = Json::object();
  j[kTitle] = checked->title;
  j[kBody] = checked->body;
  // The lock covers only the write; the checks above read their files without it.
  std::lock_guard lock(overlay_mu());
  // The path is non-empty here, because both the stem and the locale were checked above.
  return write_settings_file(PublicPageOverlayPath(locale, stem), util::json_encode_indent(j, 2));
}

Result<void> DeletePublicPageOverlay(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return fail("invalid public page stem");
  std::string p = PublicPageOverlayPath(locale, stem);
  // A locale that gives no path counts as already removed.
  if (p.empty()) return {};
  std::lock_guard lock(overlay_mu());
  std::error_code ec;
  // Removing a missing file sets no error, so only a real failure is reported.
  std::filesystem::remove(p, ec);
  if (ec) return fail("remove " + p + ": " + ec.message(), ec.value());
  return {};
}

}  // namespace zb::pub
