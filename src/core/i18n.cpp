/*
 * Loads language packs from disk and translates keys with them. InitLocales finds the
 * subdirectories of the language directory that hold JSON and loads each into a flat catalog
 * merging all its files and a per-file catalog keyed by file name. All catalogs are published as
 * one immutable snapshot that readers copy by shared pointer under a shared lock. TL looks in the
 * requested locale's flat catalog, then the fallback's; TpL first looks in a named file's catalog.
 * Directory checks used for normalising codes, the supported list and flag icons are memoised for
 * a second in DiskMemo, which InitLocales clears.
 */
#include "core/i18n.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/brand.h"
#include "core/packaged_text.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

namespace zb::core {

namespace {

using Catalog = std::unordered_map<std::string, std::string>;

struct Catalogs {
  // flat: locale to its merged key-to-text map; files: locale to catalog name ("nav" or "sub/nav")
  // to that file's keys.
  std::map<std::string, Catalog, std::less<>> flat;
  std::map<std::string, std::map<std::string, Catalog, std::less<>>, std::less<>> files;
};

struct I18nState {
  std::shared_mutex mu;
  std::shared_ptr<const Catalogs> catalogs;
  // Replaced by InitLocales only when the configured default normalises to a pack.
  std::string fallback = "en";
  std::string dir = "language";
};

I18nState& st() {
  static I18nState s;
  return s;
}

struct DirEntry {
  std::string name;
  bool is_dir;
};

// Entries of a directory in byte order of their names; nothing when it cannot be read.
std::optional<std::vector<DirEntry>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Whether an entry is a directory comes from a separate path check, not from the directory
    // entry itself.
    bool dir = util::is_directory(path + "/" + name);
    out.push_back({std::move(name), dir});
  }
  ::closedir(d);
  // Sorting makes load order, and thus which file wins a duplicate key, the same on every
  // filesystem.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool is_json_name(const std::string& name) {
  return util::to_lower(util::path_ext(name)) == ".json";
}

// What the language directory looks like, remembered for a second: every rendered page asks
// several times (switcher, locale list, flag icons), and a pack added on disk still shows up
// almost at once.
class DiskMemo {
 public:
  template <class F>
  std::string get(const std::string& key, F&& compute) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && now - it->second.at < std::chrono::seconds(1)) return it->second.value;
    }
    std::string v = compute();
    std::lock_guard lock(mu_);
    // Past 256 entries the whole map is dropped rather than evicting single entries.
    if (entries_.size() > 256) entries_.clear();  // codes come from requests: keep it small
    entries_[key] = {v, now};
    return v;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::string value;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

DiskMemo& memo() {
  static DiskMemo m;
  return m;
}

bool pack_has_json(const std::string& code) {
  std::string dir = language_dir() + "/" + code;
  // DiskMemo holds only strings, so the answer is stored as "1" or ""; the "j:", "s:" and "f:"
  // prefixes keep the three kinds of entry apart.
  return memo().get("j:" + dir, [&] {
    auto entries = list_dir(dir);
    if (entries)
      for (const auto& e : *entries)
        if (!e.is_dir && is_json_name(e.name)) return std::string("1");
    return std::string();
  }) == "1";
}

// Rejects "." and "..", path separators and NUL, so a code taken from a request can only name a
// direct child of the language directory.
bool single_dir_name(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
         c.find('\\') == std::string_view::npos && c.find('\0') == std::string_view::npos;
}

std::string stem(const std::string& name) {
  // "common.json" gives "common".
  std::string ext = util::path_ext(name);
  return name.substr(0, name.size() - ext.size());
}

// The file's catalog is built completely before anything is merged, so a file with one non-text
// value fails without touching flat or files. In flat, a key from a later file overwrites an
// earlier one.
Result<void> merge_file(const std::string& path, const std::string& catalog_name, Catalog& flat,
                        std::map<std::string, Catalog, std::less<>>& files) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto j = util::json_parse(*text);
  if (!j || !j->is_object())
    return fail("i18n: json " + util::path_base(path) + ": " +
                (j ? std::string("not an object of text members") : j.error().message));
  Catalog cat;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_string())
      return fail("i18n: json " + util::path_base(path) + ": value of \"" + it.key() + "\" is not text");
    cat[it.key()] = it.value().get<std::string>();
  }
  for (const auto& [k, v] : cat) flat[k] = v;
  files[catalog_name] = std::move(cat);
  return {};
}

// Loads one pack: top-level JSON files first, then JSON files one directory down. A pack with no
// top-level JSON fails even when a subdirectory has some; deeper directories are ignored.
Result<void> load_pack(const std::string& code, Catalogs& out) {
  std::string dir = language_dir() + "/" + code;
  auto entries = list_dir(dir);
  if (!entries) return fail("open " + dir + ": cannot list directory");
  std::vector<std::string> top;
  for (const auto& e : *entries)
    if (!e.is_dir && is_json_name(e.name)) top.push_back(e.name);
  if (top.empty()) return fail("no json in " + dir);
  auto common = std::find(top.begin(), top.end(), "common.json");
  // Moving common.json to the front lets every other file override its keys: if common.json has
  // "a"="x" and menu.json "a"="y", flat "a" is "y". The other files keep their byte order.
  if (common != top.end()) std::rotate(top.begin(), common, common + 1);
  Catalog flat;
  std::map<std::string, Catalog, std::less<>> files;
  for (const auto& name : top) {
    auto r = merge_file(dir + "/" + name, stem(name), flat, files);
    if (!r) return r;
  }
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    auto sub = list_dir(dir + "/" + e.name);
    // An unreadable subdirectory is skipped rather than failing the pack.
    if (!sub) continue;
    for (const auto& f : *sub) {
      if (f.is_dir || !is_json_name(f.name)) continue;
      auto r = merge_file(dir + "/" + e.name + "/" + f.name, e.name + "/" + stem(f.name), flat, files);
      if (!r) return r;
    }
  }
  // Stored only after every file merged, so a failing pack leaves nothing partial in out.
  out.flat[code] = std::move(flat);
  out.files[code] = std::move(files);
  return {};
}

std::shared_ptr<const Catalogs> catalogs() {
  std::shared_lock lock(st().mu);
  return st().catalogs;
}

const std::string* find_in(const Catalog& c, std::string_view key) {
  auto it = c.find(std::string(key));
  // An empty translation counts as missing, so the caller falls back.
  if (it == c.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string resolve_locale(std::string_view given) {
  std::string loc = NormalizeLocale(given);
  // A blank or unknown code means the locale of the request being served.
  return loc.empty() ? CurrentLocale() : loc;
}

}  // namespace

void set_language_dir(const std::string& dir) {
  std::unique_lock lock(st().mu);
  st().dir = dir;
}

std::string language_dir() {
  std::shared_lock lock(st().mu);
  return st().dir;
}

std::string fallback_locale() {
  std::shared_lock lock(st().mu);
  return st().fallback;
}

namespace {
std::vector<std::string> scan_supported_locales() {
  auto entries = list_dir(language_dir());
  // An unreadable language directory yields "zh-cn" alone, without looking at the fallback.
  if (!entries) return {"zh-cn"};
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    // Names are trimmed and lowercased; a name seen twice after that is kept once, and only
    // directories with top-level JSON count.
    std::string c = util::to_lower(util::trim(e.name));
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    if (pack_has_json(c)) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  // Never empty: with no usable pack the fallback locale is the only entry.
  if (out.empty()) out.push_back(fallback_locale());
  return out;
}
}  // namespace

std::vector<std::string> SupportedLocales() {
  // Memoised per language directory as newline-joined text, because DiskMemo stores strings.
  std::string joined =
      memo().get("s:" + language_dir(), [] { return util::join(scan_supported_locales(), "\n"); });
  return util::split(joined, "\n");
}

std::string NormalizeLocale(std::string_view code) {
  std::string c = util::to_lower(util::trim(code));
  if (c.empty()) return "";
  // Aliases map without a disk check: "EN-US" gives "en", "zh-Hans" gives "zh-cn". Any other code
  // counts only when its pack directory has JSON, otherwise "".
  if (c == "en" || c == "en-gb" || c == "en-us") return "en";
  if (c == "cn" || c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-cn";
  if (single_dir_name(c) && pack_has_json(c)) return c;
  return "";
}

bool LanguagePackExists(std::string_view code) {
  std::string c = NormalizeLocale(code);
  return !c.empty() && pack_has_json(c);
}

Result<void> InitLocales() {
  // Cleared first so the scan below sees the disk as it is now.
  memo().clear();
  std::string fb = NormalizeLocale(GetDefaultLocale());
  if (!fb.empty()) {
    std::unique_lock lock(st().mu);
    st().fallback = fb;
  }
  std::string fallback = fallback_locale();
  auto loaded = std::make_shared<Catalogs>();
  for (const auto& code : SupportedLocales()) {
    auto r = load_pack(code, *loaded);
    // A pack that fails to load is skipped, unless it is the fallback, which fails the whole call.
    if (!r && code == fallback) return r;
  }
  // The fallback may have no pack at all, say when the configured default has none and "en" is
  // missing.
  if (!loaded->flat.contains(fallback)) return fail("i18n: fallback locale \"" + fallback + "\" not loaded");
  std::unique_lock lock(st().mu);
  // Published only on success; on any failure the catalogs loaded before stay in service.
  st().catalogs = std::move(loaded);
  return {};
}

bool LocaleAvailable(std::string_view code) {
  auto c = catalogs();
  return c && c->flat.find(code) != c->flat.end();
}

size_t loaded_locale_count() {
  auto c = catalogs();
  return c ? c->flat.size() : 0;
}

std::vector<std::string> loaded_locales() {
  std::vector<std::string> out;
  if (auto c = catalogs())
    for (const auto& [code, cat] : c->flat) out.push_back(code);
  return out;
}

// Falls from the locale's flat catalog to the fallback's, then to the key itself. With fallback
// "en", TL("de", "k") returns the German text, else the English one, else "k"; a locale whose flat
// catalog is empty is treated as not loaded.
std::string TL(std::string_view given, std::string_view key) {
  auto cats = catalogs();
  if (!cats) return std::string(key);
  std::string locale = resolve_locale(given);
  std::string fallback = fallback_locale();
  const Catalog* cat = nullptr;
  auto it = cats->flat.find(locale);
  if (it != cats->flat.end() && !it->second.empty()) cat = &it->second;
  auto fb = cats->flat.find(fallback);
  if (!cat && fb != cats->flat.end()) cat = &fb->second;
  if (!cat) return std::string(key);
  if (const std::string* v = find_in(*cat, key)) return *v;
  // When the fallback catalog was the one searched, looking in it again is pointless.
  if (locale == fallback || fb == cats->flat.end()) return std::string(key);
  if (const std::string* v = find_in(fb->second, key)) return *v;
  return std::string(key);
}

bool IsPackagedText(std::string_view key, std::string_view text) {
  // Blank text is never treated as packaged.
  const std::string given = util::trim(text);
  if (given.empty()) return false;
  for (const auto& code : loaded_locales()) {
    std::string t = util::trim(TL(code, key));
    // A key returned untranslated does not count as a match.
    if (t != key && t == given) return true;
  }
  return false;
}

// Stored text is kept only when it is custom: not blank, not the builtin, not any locale's
// packaged translation. A stored English packaged text shown to a zh-cn reader yields the zh-cn
// translation; with no translation the builtin is returned.
std::string ReaderText(std::string_view key, std::string_view stored, std::string_view builtin) {
  std::string s = util::trim(stored);
  if (!s.empty() && s != builtin && !IsPackagedText(key, s)) return s;
  std::string t = util::trim(T(key));
  return t.empty() || t == key ? std::string(builtin) : t;
}

std::string TpL(std::string_view given, std::string_view file_in, std::string_view key) {
  std::string file = util::trim(file_in);
  // "nav.json" and "nav" name the same catalog.
  if (file.ends_with(".json")) file.resize(file.size() - 5);
  if (file.empty()) return TL(given, key);
  std::string locale = resolve_locale(given);
  std::string fallback = fallback_locale();
  auto cats = catalogs();
  if (!cats) return std::string(key);
  auto lookup = [&](const std::string& loc) -> const std::string* {
    auto l = cats->files.find(loc);
    if (l == cats->files.end()) return nullptr;
    auto f = l->second.find(file);
    if (f == l->second.end()) return nullptr;
    return find_in(f->second, key);
  };
  if (const std::string* v = lookup(locale)) return *v;
  if (locale != fallback)
    if (const std::string* v = lookup(fallback)) return *v;
  // Neither file catalog had the key, so the flat catalogs decide.
  return TL(locale, key);
}

std::string tf_args(std::string_view locale, std::string_view key, std::span<const util::FmtArg> args) {
  return util::format_args(TL(locale, key), args);
}

std::string LanguagePackNativeName(std::string_view code) {
  std::string c = NormalizeLocale(code);
  if (c.empty()) return "";
  // A pack names itself through "lang.pack.label"; the two built-in names apply only when it does
  // not.
  std::string t = util::trim(TL(c, "lang.pack.label"));
  if (!t.empty() && t != "lang.pack.label") return t;
  if (c == "en") return "English";
  if (c == "zh-cn") return "简体中文";
  return c;
}

namespace {
std::string flag_icon_url(const std::string& c, const std::string& dir);
}  // namespace

std::string LangPackFlagIconURL(std::string_view code) {
  std::string c = NormalizeLocale(code);
  // A code with no pack is still used, lowercased, if it is a single directory name.
  if (c.empty()) c = util::to_lower(util::trim(code));
  if (c.empty() || !single_dir_name(c)) return "";
  std::string dir = language_dir() + "/" + c;
  return memo().get("f:" + dir, [&] { return flag_icon_url(c, dir); });
}

namespace {
// Tries the region after the last dash ("pt-br" gives br.svg), then "<code>.svg", then the first
// SVG by byte order; "" when there is none.
std::string flag_icon_url(const std::string& c, const std::string& dir) {
  size_t dash = c.rfind('-');
  if (dash != std::string::npos) {
    std::string region = util::to_lower(util::trim(c.substr(dash + 1)));
    if (!region.empty() && util::is_regular_file(dir + "/" + region + ".svg"))
      return "/language/" + c + "/" + region + ".svg";
  }
  if (util::is_regular_file(dir + "/" + c + ".svg")) return "/language/" + c + "/" + c + ".svg";
  auto entries = list_dir(dir);
  if (entries)
    for (const auto& e : *entries)
      if (!e.is_dir && util::to_lower(util::path_ext(e.name)) == ".svg")
        return "/language/" + c + "/" + e.name;
  return "";
}
}  // namespace

std::string HTMLLangAttr(std::string_view code) {
  // A code with no pack still goes through, trimmed and lowercased.
  std::string c = NormalizeLocale(code);
  if (c.empty()) c = util::to_lower(util::trim(code));
  if (c.empty() || c == "en" || c == "en-gb" || c == "en-us") return "en";
  if (c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-CN";
  auto parts = util::split(c, "-");
  // Two-part codes get an uppercase region: "pt-br" gives "pt-BR"; other shapes stay lowercase.
  if (parts.size() == 2) return parts[0] + "-" + util::to_upper(parts[1]);
  return c;
}

}  // namespace zb::core
