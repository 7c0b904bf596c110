/*
 * Keeps two lists in memory: the custom public pages and the footer navigation entries. Each is
 * loaded from its JSON file on first read and handed out as copies. Readers go through
 * ensureSitePages*Loaded, which fills a list once under its shared mutex with a second check, and
 * loading the navigation list loads the custom list first because normalising footer entries needs
 * the editable stems. Every change takes edit_mu, reads the current lists, writes the file and
 * only then swaps the memory copy. Creating or deleting a page also touches the footer list and
 * the per-language overlay files, and failures there are partly only logged.
 */
#include "public/custom_pages.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "core/i18n.h"
#include "core/packaged_text.h"
#include "public/detail.h"
#include "public/page_texts.h"
#include "public/settings_file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/utf8.h"
#include "util/web_url.h"

namespace zb::pub {

namespace {

// Both paths are relative to the working directory.
constexpr const char* kCustomFile = "cache/site_pages_custom.json";
constexpr const char* kNavFile = "cache/site_pages_nav.json";

// Exact stems a custom page may not take because they name routes, files or built-in pages;
// ValidateCustomPublicPageStem also refuses some prefixes.
const std::set<std::string, std::less<>>& reservedPublicPageStems() {
  static const std::set<std::string, std::less<>> words = {
      "admin",       "api",         "login",   "register", "logout",  "install",  "static",
      "template",    "templates",   "assets",  "cache",    "data",    "language", "filestore",
      "dev_docs",    "user",        "collect", "zembrite", "sdk",     "forgot",   "robots.txt",
      "sitemap.xml", "favicon.ico", "help",    "terms",    "privacy", "contact",  "about"};
  return words;
}

// Each list has its own shared_mutex and a loaded flag, so an empty list read from a missing file
// is not read again. edit_mu serialises writers across both lists, and the save paths hold edit_mu
// plus at most one list mutex at a time.
struct PagesState {
  std::shared_mutex custom_mu;
  bool custom_loaded = false;
  std::vector<SitePageCustomItem> custom;
  std::shared_mutex nav_mu;
  bool nav_loaded = false;
  std::vector<SitePageNavItem> nav;
  std::mutex edit_mu;  // one change at a time, from the read of the lists to their swap
};

// Function-local static: built on first use and shared by every caller in the process.
PagesState& st() {
  static PagesState s;
  return s;
}

// ---- files ---------------------------------------------------------------------------------

const Json* member(const Json& j, std::string_view key) {
  // Keys match regardless of case, and a JSON null counts as absent, so {"label": null} reads like
  // a missing label.
  const Json* v = util::json_find_ci(j, key);
  return v && !v->is_null() ? v : nullptr;
}

// The "items" array of a list file; nothing when the file is missing or does not decode.
std::optional<Json> file_items(const char* path) {
  auto j = read_settings_json(path);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* items = member(*j, "items");
  // An object without "items", or with a null one, reads as an empty list rather than as a broken
  // file.
  if (!items) return Json::array();
  if (!items->is_array()) return std::nullopt;
  return *items;
}

// Returns false only for a present, non-null value of the wrong type. An absent key leaves out
// untouched and succeeds, so the caller's default stays.
bool read_text(const Json& item, std::string_view key, std::string& out) {
  const Json* v = member(item, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Same contract as read_text; a fractional number or a number written as text fails.
bool read_int(const Json& item, std::string_view key, int64_t& out) {
  const Json* v = member(item, key);
  if (!v) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

template <class T>
void sort_by_order(std::vector<T>& items) {
  // Orders by Sort, then by Stem: with Sort 10 for both "blog" and "news", "blog" comes first.
  // Being stable, it keeps equal entries in input order.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
    return a.Sort != b.Sort ? a.Sort < b.Sort : a.Stem < b.Stem;
  });
}

// {"items": [...]}, indented by two spaces, no final line break.
Result<void> write_items_file(const char* path, Json items) {
  Json doc = Json::object();
  doc["items"] = std::move(items);
  // The write error is returned unchanged, so callers can skip replacing the memory copy.
  return write_settings_file(path, util::json_encode_indent(doc, 2));
}

// One malformed entry (not an object, or a field of the wrong type) discards the whole file and
// yields no custom pages. An invalid or duplicate stem only drops that entry.
std::vector<SitePageCustomItem> loadSitePagesCustomFromDisk() {
  auto items = file_items(kCustomFile);
  if (!items) return {};
  std::vector<SitePageCustomItem> out;
  std::set<std::string> seen;
  for (const auto& it : *items) {
    if (!it.is_object()) return {};
    SitePageCustomItem c;
    if (!read_text(it, "stem", c.Stem) || !read_text(it, "label", c.Label) || !read_int(it, "sort", c.Sort))
      return {};
    // Stems are normalised before the checks, so "Blog " and "blog" collide and the first one read
    // wins.
    c.Stem = normalizeCustomStem(c.Stem);
    if (!ValidateCustomPublicPageStem(c.Stem) || !seen.insert(c.Stem).second) continue;
    // Stored labels are trimmed and cut to 64 characters rather than refused, unlike
    // CreateCustomPublicPage, which rejects longer ones.
    c.Label = std::string(util::utf8_cut_chars(util::trim(c.Label), 64));
    out.push_back(std::move(c));
  }
  sort_by_order(out);
  return out;
}

// The shared lock lets concurrent readers return at once. The second check under the unique lock
// stops two first readers from both reading the file.
void ensureSitePagesCustomLoaded() {
  {
    std::shared_lock lock(st().custom_mu);
    if (st().custom_loaded) return;
  }
  std::unique_lock lock(st().custom_mu);
  if (st().custom_loaded) return;
  st().custom = loadSitePagesCustomFromDisk();
  st().custom_loaded = true;
}

// Takes the list by value so it can be moved into memory after the write. If the write fails, the
// memory copy and its loaded flag stay as they were.
Result<void> persistSitePagesCustom(std::vector<SitePageCustomItem> list) {
  Json items = Json::array();
  for (const auto& c : list) {
    Json j = Json::object();
    j["stem"] = c.Stem;
    j["label"] = c.Label;
    j["sort"] = c.Sort;
    items.push_back(std::move(j));
  }
  if (auto w = write_items_file(kCustomFile, std::move(items)); !w) return w;
  std::unique_lock lock(st().custom_mu);
  st().custom = std::move(list);
  st().custom_loaded = true;
  return {};
}

// One enabled entry per editable page with Sort 10, 20, 30 and so on in stem order; with five
// built-in stems, the first custom page gets 60. Built-in entries keep a blank label so it is
// translated for each visitor, while custom entries carry their own label.
std::vector<SitePageNavItem> defaultSitePageNavItems() {
  std::vector<SitePageNavItem> out;
  auto stems = AllEditablePublicPageStems();
  for (size_t i = 0; i < stems.size(); ++i) {
    std::string label = is_builtin_page_stem(stems[i]) ? "" : CustomPublicPageLabel(stems[i]);
    out.push_back({stems[i], true, label, "/" + stems[i], static_cast<int64_t>(10 * (i + 1))});
  }
  return out;
}

// The base a footer address that begins with "/" is read against: any special URL serves, the
// result is written back relative to it.
const util::WebUrl& nav_base() {
  static const util::WebUrl base = *util::parse_web_url("https://site.invalid/");
  return base;
}

// A host a link can reach: what the URL parser accepts and a name of DNS labels (one final dot
// allowed) or an IP address; "a{b}.example" passes the parser and names nothing.
bool linkable_host(const util::WebUrl& u) {
  if (!u.host || u.host->empty()) return false;
  std::string_view h = *u.host;
  // A bracketed host is an IP literal the parser has already accepted, so no name check applies.
  if (h.starts_with('[')) return true;
  // Only one trailing dot is dropped, so "example.com." is checked as "example.com"; a lone "." is
  // not stripped.
  if (h.size() > 1 && h.ends_with('.')) h.remove_suffix(1);
  return util::is_host_name(h);
}

// A footer address as a browser reads it, written as it will be stored and linked: external
// addresses in their serialised form (the host a browser goes to, "\" read as "/"), addresses
// that begin with "/" as a path or, when a browser reads them as "//host...", as that.
Result<std::string> normalizeSitePageNavURL(std::string_view url_in, const std::string& stem) {
  std::string url = util::trim(url_in);
  // An empty address becomes the page's own path: stem "about" with URL "" stores "/about".
  if (url.empty()) return "/" + stem;
  std::string lower = util::to_lower(url);
  // The scheme test runs on lower-cased text, so "JavaScript:" is refused too. Any other scheme
  // falls through to the final refusal.
  if (lower.starts_with("javascript:") || lower.starts_with("data:") || lower.starts_with("vbscript:"))
    return fail("unsafe url scheme");
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    auto u = util::parse_web_url(url);
    if (!u || !linkable_host(*u)) return fail("invalid external url");
    // The stored text is the parser's serialised href, not what the administrator typed.
    return u->href();
  }
  if (url.starts_with("/")) {
    // Any "..", even one inside a query, is refused before parsing.
    if (url.find("..") != std::string::npos) return fail("url path traversal denied");
    if (url.find_first_of(" \t\r\n<>\"'") != std::string::npos) return fail("invalid url characters");
    // Resolved against the placeholder base, so "/x" parses as a path on the base host and
    // "//host/x" as another host. linkable_host then checks whichever host results.
    auto u = util::parse_web_url(url, &nav_base());
    if (!u || !linkable_host(*u)) return fail("invalid external url");
    std::string rest = u->path_text();
    if (u->query) rest += "?" + *u->query;
    if (u->fragment) rest += "#" + *u->fragment;
    // "//host/..." and "/\host/...": an address on another host, without its scheme.
    const bool other_host = url.size() > 1 && (url[1] == '/' || url[1] == '\\');
    // "/about?x=1#top" is kept as path, query and fragment; "//cdn.example/a" keeps its leading
    // "//" with the parser's form of host and port.
    return other_host ? "//" + u->host_port() + rest : rest;
  }
  return fail("url must start with / or http(s)://");
}

// Merges the given entries over the defaults. Stems that are not overlay stems are skipped, and a
// later entry for the same stem replaces an earlier one. Each editable page without an entry gets
// its default, and stems outside the editable pages never reach the output, so the result has one
// entry per editable page, sorted.
Result<std::vector<SitePageNavItem>> normalizeSitePageNavItems(const std::vector<SitePageNavItem>& items) {
  std::map<std::string, SitePageNavItem> given;
  for (const auto& item : items) {
    std::string stem = util::trim(item.Stem);
    if (!IsPublicPageOverlayStem(stem)) continue;
    std::string label = util::trim(item.Label);
    // An over-long label fails the whole list rather than being cut.
    if (util::utf8_count(label) > 64) return fail("label too long");
    // A built-in page's packaged label (in any language) is kept blank: it follows the visitor.
    if (is_builtin_page_stem(stem) && core::IsPackagedText("footer.link_" + stem, label)) label.clear();
    auto url = normalizeSitePageNavURL(item.URL, stem);
    // A refused address in any entry fails the whole list with that entry's message.
    if (!url) return std::unexpected(url.error());
    given[stem] = {stem, item.Enabled, label, *url, item.Sort};
  }
  std::vector<SitePageNavItem> out;
  auto defaults = defaultSitePageNavItems();
  for (size_t i = 0; i < defaults.size(); ++i) {
    auto it = given.find(defaults[i].Stem);
    if (it == given.end()) {
      out.push_back(defaults[i]);
      continue;
    }
    SitePageNavItem e = it->second;
    // A Sort of 0, including one from a file entry without "sort", takes the page's default slot:
    // the third editable page gets 30.
    if (e.Sort == 0) e.Sort = static_cast<int64_t>(10 * (i + 1));
    out.push_back(std::move(e));
  }
  sort_by_order(out);
  return out;
}

// Any defect makes the whole footer fall back to the default list rather than keeping the good
// entries. This covers a missing file, a wrong shape or field type, or an entry that normalisation
// refuses.
std::vector<SitePageNavItem> loadSitePagesNavFromDisk() {
  auto items = file_items(kNavFile);
  if (!items) return defaultSitePageNavItems();
  std::vector<SitePageNavItem> given;
  for (const auto& it : *items) {
    if (!it.is_object()) return defaultSitePageNavItems();
    SitePageNavItem n;
    const Json* enabled = member(it, "enabled");
    if (enabled && !enabled->is_boolean()) return defaultSitePageNavItems();
    // An absent or null "enabled" reads as false, so such an entry hides its link.
    n.Enabled = enabled && enabled->get<bool>();
    if (!read_text(it, "stem", n.Stem) || !read_text(it, "label", n.Label) || !read_text(it, "url", n.URL) ||
        !read_int(it, "sort", n.Sort))
      return defaultSitePageNavItems();
    given.push_back(std::move(n));
  }
  auto normal = normalizeSitePageNavItems(given);
  return normal ? std::move(*normal) : defaultSitePageNavItems();
}

void ensureSitePagesNavLoaded() {
  // The custom list is filled first because normalising the navigation entries reads the editable
  // stems from it.
  ensureSitePagesCustomLoaded();
  {
    std::shared_lock lock(st().nav_mu);
    if (st().nav_loaded) return;
  }
  std::unique_lock lock(st().nav_mu);
  if (st().nav_loaded) return;
  st().nav = loadSitePagesNavFromDisk();
  st().nav_loaded = true;
}

// The navigation save with the edit lock held by the caller.
Result<void> save_nav_locked(const std::vector<SitePageNavItem>& items) {
  // Normalised before writing, so the file holds exactly what memory will hold. A refusal leaves
  // both untouched.
  auto normal = normalizeSitePageNavItems(items);
  if (!normal) return std::unexpected(normal.error());
  Json list = Json::array();
  for (const auto& n : *normal) {
    Json j = Json::object();
    j["stem"] = n.Stem;
    j["enabled"] = n.Enabled;
    j["label"] = n.Label;
    j["url"] = n.URL;
    j["sort"] = n.Sort;
    list.push_back(std::move(j));
  }
  if (auto w = write_items_file(kNavFile, std::move(list)); !w) return w;
  std::unique_lock lock(st().nav_mu);
  st().nav = std::move(*normal);
  st().nav_loaded = true;
  return {};
}

}  // namespace

std::string normalizeCustomStem(std::string_view stem) {
  return util::to_lower(util::trim(stem));
}

Result<void> ValidateCustomPublicPageStem(std::string_view stem_in) {
  // Two to 32 ASCII characters: a letter, then 1 to 31 lowercase letters, digits or hyphens. A
  // single letter such as "a" is therefore refused.
  static const re2::RE2 pattern("^[a-z][a-z0-9-]{1,31}$");
  std::string stem = normalizeCustomStem(stem_in);
  if (stem.empty()) return fail("page stem is required");
  if (util::utf8_count(stem) > 32) return fail("page stem too long");
  if (!re2::RE2::FullMatch(stem, pattern))
    return fail("page stem must be lowercase letters, digits, hyphen; start with a letter");
  // Exact match against the reserved set; the prefix loop below also refuses stems such as
  // "database" or "docsite".
  if (reservedPublicPageStems().contains(stem)) return fail("page stem is reserved");
  // Paths the server keeps to itself answer 404 before any page handler sees them.
  for (std::string_view blocked : {"data", "cache", "language", "docs", "migrations"})
    if (stem.starts_with(blocked)) return fail("page stem is reserved");
  return {};
}

// Returns a copy taken under the shared lock, so callers can iterate while edits swap the list.
std::vector<SitePageCustomItem> LoadSitePagesCustom() {
  ensureSitePagesCustomLoaded();
  std::shared_lock lock(st().custom_mu);
  return st().custom;
}

// Normalised first, so " Blog" matches a stored "blog". An empty stem returns false without
// loading the list.
bool IsCustomPublicPageStem(std::string_view stem_in) {
  std::string stem = normalizeCustomStem(stem_in);
  if (stem.empty()) return false;
  ensureSitePagesCustomLoaded();
  std::shared_lock lock(st().custom_mu);
  return std::any_of(st().custom.begin(), st().custom.end(),
                     [&](const SitePageCustomItem& c) { return c.Stem == stem; });
}

std::vector<std::string> AllEditablePublicPageStems() {
  // Built-in stems always come first; defaultSitePageNavItems assigns its Sort slots in this
  // order.
  std::vector<std::string> out(kBuiltinPageStems.begin(), kBuiltinPageStems.end());
  for (const auto& c : LoadSitePagesCustom()) out.push_back(c.Stem);
  return out;
}

std::string CustomPublicPageLabel(std::string_view stem_in) {
  std::string stem = normalizeCustomStem(stem_in);
  for (const auto& c : LoadSitePagesCustom())
    if (c.Stem == stem) {
      std::string label = util::trim(c.Label);
      return label.empty() ? c.Stem : label;
    }
  return "";
}

// The stem and label checks run before the edit lock. The limit and duplicate checks run under it
// on a fresh copy of the list, so two concurrent creates of one stem cannot both pass.
Result<void> CreateCustomPublicPage(std::string_view stem_in, std::string_view label_in,
                                    std::string_view locale) {
  std::string stem = normalizeCustomStem(stem_in);
  if (auto v = ValidateCustomPublicPageStem(stem); !v) return v;
  std::string label = util::trim(label_in);
  // A blank label becomes the stem itself.
  if (label.empty()) label = stem;
  if (util::utf8_count(label) > 64) return fail("label too long");

  std::lock_guard edit(st().edit_mu);
  auto list = LoadSitePagesCustom();
  if (list.size() >= kMaxCustomPages) return fail("custom page limit reached");
  // The new page sorts after every existing custom page. Start from 10 times the built-in count,
  // raise it to the highest custom Sort, then add 10. With five built-ins and custom Sorts 60 and
  // 90, the new page gets 100.
  int64_t sort = static_cast<int64_t>(10 * kBuiltinPageStems.size());
  for (const auto& c : list) {
    if (c.Stem == stem) return fail("page stem already exists");
    sort = std::max(sort, c.Sort);
  }
  sort += 10;
  list.push_back({stem, label, sort});
  // If the custom file cannot be written, the create fails and neither the footer nor the overlays
  // are touched.
  if (auto p = persistSitePagesCustom(std::move(list)); !p) return p;

  auto nav = LoadSitePagesNav();
  nav.push_back({stem, true, label, "/" + stem, sort});
  // A footer save failure is only logged. The page stays created, and the in-memory footer list
  // keeps its previous entries.
  if (auto n = save_nav_locked(nav); !n)
    util::logf("warn: custom page %s: footer entry: %v", stem, n.error().message);

  // An unknown locale normalises to empty and the overlay goes to the fallback language. An
  // overlay failure becomes the result even though the page is already saved.
  std::string lang = core::NormalizeLocale(locale);
  if (lang.empty()) lang = page_fallback_language();
  return SavePublicPageOverlay(lang, stem, {{"page.title", label}, {"page.body", "<p></p>"}});
}

// The footer entry is matched on its trimmed stem. An empty stem is refused as "not a custom
// page".
Result<void> DeleteCustomPublicPage(std::string_view stem_in) {
  std::string stem = normalizeCustomStem(stem_in);
  std::lock_guard edit(st().edit_mu);
  auto list = LoadSitePagesCustom();
  auto it =
      std::find_if(list.begin(), list.end(), [&](const SitePageCustomItem& c) { return c.Stem == stem; });
  if (stem.empty() || it == list.end()) return fail("not a custom page");
  list.erase(it);
  if (auto p = persistSitePagesCustom(std::move(list)); !p) return p;

  auto nav = LoadSitePagesNav();
  std::erase_if(nav, [&](const SitePageNavItem& n) { return util::trim(n.Stem) == stem; });
  if (auto n = save_nav_locked(nav); !n)
    util::logf("warn: custom page %s: footer entry: %v", stem, n.error().message);

  namespace fs = std::filesystem;
  std::error_code ec;
  // Each subdirectory of the overlay folder is treated as one language. An error opening or
  // advancing the iterator ends the loop quietly. Removing a file that is not there raises no
  // error, so missing overlays are not logged.
  for (fs::directory_iterator d(kPublicPagesDir, ec), end; !ec && d != end; d.increment(ec)) {
    std::error_code type_ec;
    if (!d->is_directory(type_ec)) continue;
    std::error_code rm;
    fs::remove(d->path() / (stem + ".json"), rm);
    if (rm) util::logf("warn: custom page %s: overlay %s: %v", stem, d->path().string(), rm.message());
  }
  // Delete succeeds once the custom list is written, whatever happens to the footer entry or the
  // overlays.
  return {};
}

// A copy of the footer list; the first call also loads the custom list.
std::vector<SitePageNavItem> LoadSitePagesNav() {
  ensureSitePagesNavLoaded();
  std::shared_lock lock(st().nav_mu);
  return st().nav;
}

// Takes the edit lock itself. Create and Delete call save_nav_locked directly because they already
// hold it.
Result<void> SaveSitePagesNav(const std::vector<SitePageNavItem>& items) {
  std::lock_guard edit(st().edit_mu);
  return save_nav_locked(items);
}

// A custom page uses its stored label, or its stem when that is blank. A built-in page uses the
// translation.
std::string defaultFooterLabel(std::string_view stem_in) {
  std::string stem = util::trim(stem_in);
  if (!is_builtin_page_stem(stem)) {
    std::string label = CustomPublicPageLabel(stem);
    return label.empty() ? stem : label;
  }
  std::string key = "footer.link_" + stem;
  std::string t = util::trim(core::T(key));
  // A blank translation, or one that comes back equal to the key, shows the stem:
  // "footer.link_help" returned as is gives "help".
  return !t.empty() && t != key ? t : stem;
}

std::vector<core::FooterNavLink> ResolveFooterNavLinks() {
  std::vector<core::FooterNavLink> out;
  for (const auto& n : LoadSitePagesNav()) {
    if (!n.Enabled) continue;
    std::string label = util::trim(n.Label);
    if (label.empty()) label = defaultFooterLabel(n.Stem);
    std::string url = util::trim(n.URL);
    if (url.empty()) url = "/" + util::trim(n.Stem);
    bool external = util::istarts_with(url, "http://") || util::istarts_with(url, "https://");
    out.push_back({n.Stem, label, url, external});
  }
  return out;
}

// Built from the page lists, not the footer, so pages whose footer entry is disabled still appear.
std::vector<std::string> AllPublicPageSitemapPaths() {
  std::vector<std::string> out;
  for (auto s : kBuiltinPageStems) out.push_back("/" + std::string(s));
  for (const auto& c : LoadSitePagesCustom()) out.push_back("/" + c.Stem);
  return out;
}

namespace detail {

// scoped_lock takes all three mutexes without deadlocking against other lockers. Clearing the
// flags makes the next reads load both files again.
void reset_page_lists() {
  std::scoped_lock lock(st().edit_mu, st().nav_mu, st().custom_mu);
  st().custom_loaded = st().nav_loaded = false;
  st().custom.clear();
  st().nav.clear();
}

}  // namespace detail

}  // namespace zb::pub
