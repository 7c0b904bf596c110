/*
 * Maps language tags to checked folder names, finds the folders under "language" that hold an
 * install.json, and loads each folder's bundle into a process-wide cache the first time it is
 * asked for. Every public entry passes its tag through install_folder_of first, so only names
 * matching the folder pattern ever become file paths. A request's language is taken from the
 * query, then the cookie, then the default locale, then the first listed folder. Cached bundles
 * are shared under a reader–writer lock and never reloaded, so edits to the files take effect only
 * in a new process.
 */
#include "admin/install_lang.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <shared_mutex>

#include "core/brand.h"
#include "core/install_lock.h"
#include "util/fs.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

constexpr const char* kLanguageDir = "language";
constexpr const char* kCookieName = "zb_install_lang";
// One year in seconds: 365 × 24 × 3600 = 31536000.
constexpr int64_t kCookieMaxAge = 31536000;

const RE2& folder_pattern() {
  // Anchored over the whole name: an uppercase, dotted or 33-character name fails, so no separator
  // or ".." can reach a path.
  static const RE2 re(R"(^[a-z0-9_-]{1,32}$)");
  return re;
}

// Relative to the working directory, not the project root.
std::string bundle_path(const std::string& folder) {
  return std::string(kLanguageDir) + "/" + folder + "/install.json";
}

bool folder_has_bundle(const std::string& folder) {
  return !folder.empty() && util::is_regular_file(bundle_path(folder));
}

// Filled on first use per folder, never refreshed.
class BundleCache {
 public:
  // The pointer stays valid after the lock is released because map entries are never erased.
  const InstallBundle* find(const std::string& folder) const {
    std::shared_lock lock(mu_);
    auto it = bundles_.find(folder);
    return it == bundles_.end() ? nullptr : &it->second;
  }
  // Two first requests may both have read the file; the first store stays, so a bundle once
  // handed out never changes.
  const InstallBundle& store(const std::string& folder, InstallBundle b) {
    std::unique_lock lock(mu_);
    // try_emplace leaves an existing entry in place and returns it.
    return bundles_.try_emplace(folder, std::move(b)).first->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, InstallBundle> bundles_;  // guarded by mu_; entries are never removed
};

BundleCache& bundle_cache() {
  static BundleCache cache;
  return cache;
}

}  // namespace

std::string install_folder_of(const std::string& tag) {
  std::string folder = core::InstallLangFolder(tag);
  return RE2::FullMatch(folder, folder_pattern()) ? folder : std::string();
}

bool installLangPackExists(const std::string& tag) {
  return folder_has_bundle(install_folder_of(tag));
}

std::vector<std::string> ListInstallLanguages() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  // An error opening or advancing the directory ends the listing quietly; a missing "language"
  // gives an empty list.
  for (fs::directory_iterator it(kLanguageDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    std::string folder = install_folder_of(it->path().filename().string());
    // Several directory names may map to the same folder; only the first is kept.
    if (folder.empty() || std::ranges::find(out, folder) != out.end() || !folder_has_bundle(folder)) continue;
    out.push_back(std::move(folder));
  }
  // Sorted so that the "first listed" fallback used elsewhere is always the same folder.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ResolveInstallLang(const http::Request& r) {
  const std::string* cookie = r.cookie(kCookieName);
  for (const std::string& tag :
       {r.query.get("lang"), cookie ? *cookie : std::string(), core::GetDefaultLocale()}) {
    // Returns the checked folder, not the raw tag.
    if (installLangPackExists(tag)) return install_folder_of(tag);
  }
  auto listed = ListInstallLanguages();
  // "zh-cn" is returned even without a bundle when no folder is listed.
  return listed.empty() ? "zh-cn" : listed.front();
}

void SetInstallLangCookie(http::Response& w, const std::string& tag) {
  std::string folder = install_folder_of(tag);
  // A tag without a bundle sets no cookie and leaves any earlier one in place.
  if (!folder_has_bundle(folder)) return;
  w.set_cookie({.name = kCookieName,
                .value = folder,
                .path = "/",
                .max_age = kCookieMaxAge,
                .same_site = http::SameSite::Lax});
}

Result<InstallBundle> loadJSONMap(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return fail_wrap("i18n: read " + path, text.error());
  auto j = util::json_parse(*text);
  if (!j) return fail_wrap("i18n: json " + path, j.error());
  if (!j->is_object()) return fail("i18n: json " + path + ": not an object of texts");
  InstallBundle out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // One non-text member rejects the whole file.
    if (!it->is_string()) return fail("i18n: json " + path + ": member \"" + it.key() + "\" is not a text");
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

Result<InstallBundle> LoadInstallBundle(const std::string& tag) {
  std::string folder = install_folder_of(tag);
  // An unknown tag falls back to the first listed folder's bundle.
  if (!folder_has_bundle(folder)) {
    auto listed = ListInstallLanguages();
    if (listed.empty()) return fail("open " + bundle_path(folder) + ": no such file or directory", ENOENT);
    folder = listed.front();
  }
  if (const InstallBundle* cached = bundle_cache().find(folder)) return *cached;
  auto loaded = loadJSONMap(bundle_path(folder));
  if (!loaded) return loaded;
  // When two requests load the same folder, both return the entry stored first.
  return bundle_cache().store(folder, std::move(*loaded));
}

std::string InstallTr(const std::string& tag, const std::string& key, const std::string& fallback) {
  auto bundle = LoadInstallBundle(tag);
  if (!bundle) return fallback;
  auto it = bundle->find(key);
  // A blank value counts as missing and yields the fallback.
  std::string value = it == bundle->end() ? std::string() : util::trim(it->second);
  return value.empty() ? fallback : value;
}

Json install_language_list() {
  Json list = Json::array();
  for (const auto& folder : ListInstallLanguages()) {
    std::string label;
    // A bundle that fails to load still lists its folder, labelled by the folder name.
    if (auto bundle = LoadInstallBundle(folder)) {
      auto it = bundle->find("lang.label");
      if (it != bundle->end()) label = util::trim(it->second);
    }
    Json item = Json::object();
    item["code"] = folder;
    item["label"] = label.empty() ? folder : label;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace zb::admin
