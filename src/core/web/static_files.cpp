/*
 * Serves the /static/ and /assets/ trees and language flag icons, and builds the versioned asset
 * URLs that pages link to. The cache rule ties both halves together: AssetURL appends "v=" with
 * the file's modification time, and a request whose "v" equals that time gets a year-long
 * immutable Cache-Control, while any other gets must-revalidate. Flag icons are served only as
 * .svg files exactly one folder below the language directory.
 */
#include "core/web/static_files.h"

#include <filesystem>
#include <optional>

#include "core/brand.h"
#include "core/i18n.h"
#include "core/project_root.h"
#include "http/file_server.h"
#include "util/fs.h"
#include "util/strings.h"

namespace zb::core {

namespace {

// The extension is compared in lower case, so "app.JS" counts; files of any other type get no
// Cache-Control here.
bool is_versioned_type(const std::string& path) {
  std::string ext = util::to_lower(util::path_ext(path));
  return ext == ".css" || ext == ".js" || ext == ".mjs";
}

// An empty path, a missing file or a directory gives nothing, so callers fall back to another
// candidate or a default.
std::optional<int64_t> file_mtime(const std::string& p) {
  if (p.empty() || !util::is_regular_file(p)) return std::nullopt;
  return util::mtime_unix(p);
}

// An empty build version becomes "1", so a URL always carries some "v".
std::string default_version() {
  std::string v = get_build_version();
  return v.empty() ? "1" : v;
}

}  // namespace

void setVersionedStaticCacheHeaders(const http::Request& r, http::Response& w, const std::string& dir,
                                    const std::string& rel_path) {
  // The leading "/" joins the relative path under dir: "css/a.css" becomes "/css/a.css", and dir +
  // clean names the file.
  std::string clean = util::clean_path("/" + rel_path);
  if (!is_versioned_type(clean)) return;
  auto mt = file_mtime(dir + clean);
  if (!mt) return;
  // With a modification time of 1234, "?v=1234" is cached for a year; a missing or stale "v" is
  // revalidated, so an edited file with a new time is fetched again.
  if (util::trim(r.query.get("v")) == std::to_string(*mt))
    w.headers.set("Cache-Control", "public, max-age=31536000, immutable");
  else
    w.headers.set("Cache-Control", "public, max-age=0, must-revalidate");
}

http::Handler NewNoDirListingFileServer(const std::string& dir, const std::string& prefix) {
  // The versioned types' Cache-Control from the modification time the file server read: one look
  // at the file per request.
  return http::file_server(
      dir, prefix, [](const http::Request& r, http::Response& w, std::string_view name, int64_t mtime) {
        // The same rule as setVersionedStaticCacheHeaders, using the modification time the file
        // server passes in.
        if (!is_versioned_type(std::string(name))) return;
        if (util::trim(r.query.get("v")) == std::to_string(mtime))
          w.headers.set("Cache-Control", "public, max-age=31536000, immutable");
        else
          w.headers.set("Cache-Control", "public, max-age=0, must-revalidate");
      });
}

void registerStatic(http::Router& router, const std::string& project_root) {
  http::RouteOptions opt;
  opt.run_on_io_thread = true;
  opt.no_body = true;  // every method is served like GET
  router.handle("/static/", NewNoDirListingFileServer(project_root + "/static", "/static/"), opt);
  router.handle("/assets/", NewNoDirListingFileServer(project_root + "/template/default/assets", "/assets/"),
                opt);
}

void ServeLanguagePackAsset(http::Request& r, http::Response& w) {
  if (r.method != "GET" && r.method != "HEAD") return http::error(w, "Method Not Allowed", 405);
  if (r.path.find("..") != std::string::npos) return http::error(w, "forbidden", 403);
  std::string clean = util::clean_path(r.path);
  if (!clean.starts_with("/language/")) return w.not_found();
  // substr(10) drops "/language/", so "/language/en/flag.svg" gives ["en", "flag.svg"]; any other
  // depth answers 403.
  auto parts = util::split(std::string_view(clean).substr(10), "/");
  if (parts.size() != 2) return http::error(w, "forbidden", 403);
  // A locale that normalizes to empty is refused with 403.
  std::string locale = NormalizeLocale(parts[0]);
  const std::string& name = parts[1];
  if (locale.empty() || name.empty() || util::to_lower(util::path_ext(name)) != ".svg")
    return http::error(w, "forbidden", 403);
  if (!LanguagePackExists(locale)) return w.not_found();
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(language_dir(), ec);
  if (ec) return http::error(w, "forbidden", 403);
  std::string abs_dir = util::clean_path(base.string());
  std::string file = util::clean_path(abs_dir + "/" + locale + "/" + name);
  // The trailing "/" in the prefix keeps a file inside the folder itself, not in a sibling whose
  // name merely begins the same way.
  if (!file.starts_with(abs_dir + "/")) return http::error(w, "forbidden", 403);
  w.headers.set("Content-Type", "image/svg+xml; charset=utf-8");
  w.headers.set("Cache-Control", "public, max-age=86400");
  // Opened below the language folder: a symbolic link out of it answers 404, as a missing file.
  http::serve_file_beneath(r, w, abs_dir, std::string_view(file).substr(abs_dir.size() + 1));
  // An error reply drops the day-long cache header, so a 404 is not kept by caches.
  if (w.status >= 400) w.headers.del("Cache-Control");
}

std::string AssetURL(const std::string& raw) {
  std::string path = util::trim(raw);
  if (path.empty()) return "";
  // The query is ignored when looking for the file but kept in the returned URL.
  std::string file = path.substr(0, path.find('?'));
  std::string root = ProjectRoot();
  std::vector<std::string> candidates;
  if (file.starts_with("/")) {
    candidates.push_back(util::clean_path("." + file));
    if (!root.empty()) candidates.push_back(util::clean_path(root + "/" + file.substr(1)));
  } else {
    candidates.push_back(util::clean_path(file));
    candidates.push_back(util::clean_path("./" + file));
    if (!root.empty()) candidates.push_back(util::clean_path(root + "/" + file));
  }
  // "/assets/..." also maps to template/default/assets, the folder registerStatic serves under
  // that prefix.
  if (file.starts_with("/assets/")) {
    std::string rest = file.substr(8);
    candidates.push_back(util::clean_path("template/default/assets/" + rest));
    if (!root.empty()) candidates.push_back(util::clean_path(root + "/template/default/assets/" + rest));
  }
  std::string version;
  for (const auto& c : candidates) {
    // Candidates are tried in order, those relative to the working directory first; the first file
    // found sets the version.
    if (auto mt = file_mtime(c)) {
      version = std::to_string(*mt);
      break;
    }
  }
  if (version.empty()) version = default_version();
  // "/assets/a.css?x=1" with a time of 1234 becomes "/assets/a.css?x=1&v=1234".
  return path + (path.find('?') == std::string::npos ? "?" : "&") + "v=" + version;
}

}  // namespace zb::core
