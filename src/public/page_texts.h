#pragma once
// The texts of the public information pages (the five built-in ones and the custom pages): a
// map per page and language that always holds "page.title" (plain text) and "page.body" (an
// HTML fragment). They come from the language pack's page file
// (language/<locale>/public/<stem>.json, read only) and the administrator's overlay
// (cache/public_pages/<locale>/<stem>.json under the working directory), which wins key by key.
// An overlay text equal to the page's packaged text in any language reads as not there, so the
// language's own packaged text shows. Nothing is cached: a saved overlay shows on the next
// request.
//
// Visitors get ResolvePublicPageContent: a blank title or body is filled from the page fallback
// language ("en", or "zh-cn" in the second brand), then brand placeholders are filled in. The
// editor gets EffectivePublicPageContent: exactly what the language itself holds.
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "public/compliance.h"
#include "util/error.h"

namespace zb::pub {

using PageTexts = std::map<std::string, std::string>;

inline constexpr std::array<std::string_view, 5> kBuiltinPageStems = {"help", "terms", "privacy", "contact",
                                                                      "about"};
bool is_builtin_page_stem(std::string_view stem);  // exact, after trimming

std::string page_fallback_language();
// A built-in stem (exactly, after trimming) or a custom page (IsCustomPublicPageStem).
bool IsPublicPageOverlayStem(std::string_view stem);
// "/" + trimmed stem for a known page, else "/".
std::string PublicPageRoutePath(std::string_view stem);
// "" for an unknown page or a locale that normalises to nothing.
std::string PublicPageOverlayPath(std::string_view locale, std::string_view stem);

PageTexts loadPublicPageLanguageFile(std::string_view locale, std::string_view stem);
PageTexts readPublicPageOverlayFile(std::string_view locale, std::string_view stem);
PageTexts fallbackPublicPageContent(std::string_view stem);
PageTexts ApplyPublicPageOverlay(PageTexts base, std::string_view locale, std::string_view stem);
PageTexts EffectivePublicPageContent(std::string_view locale, std::string_view stem);
PageTexts ResolvePublicPageContent(std::string_view locale, std::string_view stem);
bool PublicPageOverlayConfigured(std::string_view locale, std::string_view stem);

// The visitor's view with `overlay` read in place of the stored overlay of locale: what a save
// is about to write, as visitors of that language (and of languages that fall back to it) will
// get it.
PageTexts ResolvePublicPageContentWith(std::string_view locale, std::string_view stem,
                                       const PageTexts& overlay);

// The body a visitor of the page is served: `body` (the visitor's view of it), on the privacy
// page with the compliance sections of `compliance` put in, checked as a whole by the fragment
// rules (html_checks.h) as it will be sent. The page shows this and nothing else; every save
// that changes what goes into it (the page's texts, the compliance texts) runs it first.
Result<std::string> ServedPublicPageBody(std::string_view stem, std::string_view body,
                                         const ComplianceSettings& compliance);

// Official-site paragraphs naming both makers become one naming the active brand; "{BrandURL}",
// "{brand_url}", "{BrandHost}", "{brand_host}" become its link and host (HTML-escaped).
std::string ApplyBrandPlaceholders(std::string_view text);

struct CheckedPageTexts {
  std::string title, body;
};
// Trims both; "page title exceeds 120 characters", "page body exceeds max length (32768
// bytes)", "illegal control characters are not allowed", then the markup rules of
// html_checks.h on the body (the title is shown escaped and is not examined).
Result<CheckedPageTexts> SanitizePublicPageHTML(std::string_view title, std::string_view body);
// "invalid public page stem", "invalid language folder", the checks above, the refusal of the
// page as it would be served with the new texts (ServedPublicPageBody), or a file error. Only
// the two texts are stored.
Result<void> SavePublicPageOverlay(std::string_view locale, std::string_view stem, const PageTexts& texts);
// A missing overlay counts as removed.
Result<void> DeletePublicPageOverlay(std::string_view locale, std::string_view stem);

inline constexpr const char* kPublicPagesDir = "cache/public_pages";

}  // namespace zb::pub
