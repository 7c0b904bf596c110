#pragma once
// Custom public pages (up to 20, each at "/" + its stem) and the footer navigation: one entry
// per built-in and custom page saying whether the footer links it, under which label, to which
// address and in which order.
//
// Files, relative to the working directory: cache/site_pages_custom.json and
// cache/site_pages_nav.json, each {"items": [...]}. Each list is loaded once, on first use, and
// held in memory; readers get copies. Every change (create, delete, navigation save) runs under
// one lock from the read of the lists to the swap of the new ones, so two administrators saving
// at once lose nothing; files are written through a temporary file and renamed, and the memory
// copy is replaced only after a successful write.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/page/page_settings.h"
#include "util/error.h"

namespace zb::pub {

struct SitePageCustomItem {
  std::string Stem;   // lower case, unique
  std::string Label;  // at most 64 characters
  int64_t Sort = 0;
};

struct SitePageNavItem {
  std::string Stem;
  bool Enabled = false;
  std::string Label;  // blank: the default label
  std::string URL;    // blank: "/" + stem
  int64_t Sort = 0;
};

inline constexpr size_t kMaxCustomPages = 20;

std::string normalizeCustomStem(std::string_view stem);  // trimmed, lower case
// "page stem is required", "page stem too long", "page stem must be lowercase letters,
// digits, hyphen; start with a letter", "page stem is reserved".
Result<void> ValidateCustomPublicPageStem(std::string_view stem);

std::vector<SitePageCustomItem> LoadSitePagesCustom();
bool IsCustomPublicPageStem(std::string_view stem);
// Built-in stems, then custom stems in list order.
std::vector<std::string> AllEditablePublicPageStems();
// Trimmed label, the stem when blank, "" for no custom page.
std::string CustomPublicPageLabel(std::string_view stem);
// Adds the page, its footer entry (enabled) and its first overlay (title = label, body
// "<p></p>") in the given locale, or in the page fallback language when it normalises to
// nothing. "label too long", "custom page limit reached", "page stem already exists".
Result<void> CreateCustomPublicPage(std::string_view stem, std::string_view label, std::string_view locale);
// "not a custom page"; removes its footer entry and its overlays in every language.
Result<void> DeleteCustomPublicPage(std::string_view stem);

std::vector<SitePageNavItem> LoadSitePagesNav();
// Normalises ("label too long", "unsafe url scheme", "invalid external url", "url path
// traversal denied", "invalid url characters", "url must start with / or http(s)://"; entries
// of unknown pages dropped; one entry per editable page), writes, replaces the copy.
Result<void> SaveSitePagesNav(const std::vector<SitePageNavItem>& items);

// The footer links of the page being rendered (labels translated in its locale).
std::vector<core::FooterNavLink> ResolveFooterNavLinks();
// "/help", "/terms", "/privacy", "/contact", "/about", then each custom page in list order.
std::vector<std::string> AllPublicPageSitemapPaths();

// The default label of a footer entry: a custom page's label, the translation of
// "footer.link_" + stem for a built-in page, else the stem.
std::string defaultFooterLabel(std::string_view stem);

}  // namespace zb::pub
