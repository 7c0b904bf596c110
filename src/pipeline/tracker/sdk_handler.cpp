// The routes of the tracking script: GET /zembrite/{file} and GET /sdk/{file} (no template).
#include <ctime>
#include <filesystem>
#include <optional>

#include "core/db_handle.h"
#include "core/web/reply.h"
#include "db/database.h"
#include "http/content_coding.h"
#include "http/file_server.h"
#include "http/http_date.h"
#include "pipeline/handlers.h"
#include "pipeline/intake/collect_store.h"
#include "pipeline/intake/origins.h"
#include "pipeline/tracker/sdk.h"
#include "pipeline/tracker/sdk_store.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::pipeline {

namespace {

constexpr std::string_view kContentType = "application/javascript; charset=utf-8";
constexpr std::string_view kRevalidate = "public, max-age=0, must-revalidate";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

bool is_core_name(std::string_view name) {
  std::string n = util::to_lower(name);
  return n == "sdk.js" || n == "zembrite-sdk.js" || n == "zembrite.js";
}

void set_script_headers(http::Response& w, const std::string& etag, int64_t modified) {
  w.headers.set("Content-Type", std::string(kContentType));
  w.headers.set("Access-Control-Allow-Origin", "*");
  w.headers.set("ETag", etag);
  w.headers.set("Last-Modified", http::http_date(modified));
}

void not_modified(http::Response& w) {
  w.status = 304;
  w.body.clear();
}

// If-Modified-Since that parses, with modified not later than it.
bool not_modified_since(const http::Request& r, int64_t modified) {
  auto since = http::parse_http_date(r.headers.get("If-Modified-Since"));
  return since && modified <= *since;
}

// The core script from disk with its validators; the file serving answers the conditional
// requests and ranges, and compresses it.
void serveSDKJSFile(http::Request& r, http::Response& w, const std::string& path, int64_t version,
                    bool immutable_allowed) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return w.not_found();
  auto size = std::filesystem::file_size(path, ec);
  auto mtime = util::mtime_unix(path);
  if (ec || !mtime) return w.not_found();
  if (version <= 0) version = *mtime;
  std::string etag = "W/\"zb-sdk-" + std::to_string(version) + "-" + std::to_string(size) + "\"";
  set_script_headers(w, etag, *mtime);
  bool current = immutable_allowed && util::trim(r.query.get("v")) == std::to_string(version);
  w.headers.set("Cache-Control", std::string(current ? kImmutable : kRevalidate));
  // The file serving settles If-None-Match (an exact ETag, a list holding it, "*"; when present
  // it decides alone) and If-Modified-Since, against the ETag of the coding it sends.
  http::serve_file(r, w, path);
}

void serveSDKCoreJS(http::Request& r, http::Response& w) {
  serveSDKJSFile(r, w, SDKCoreJSPath(), SDKCoreJSVersion(), true);
}

Result<void> serveSDKSiteLoaderJS(http::Request& r, http::Response& w, const std::string& site_key) {
  auto db = core::GetDB();
  if (!db) return fail_status(503, "unavailable");
  auto site = find_loader_site(*db, site_key);
  if (!site) util::warnf("warn: [sdk] loader site:", "%v", site.error().message);
  if (!site || !*site || (*site)->status != 1) {
    w.not_found();
    return {};
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  recordSDKSeen(*db, (*site)->id, now);

  const RequestBase base = request_base(r);
  int64_t version = SDKCoreJSVersion();
  std::string collect = base.url.empty() ? "/collect" : base.url + "/collect";
  std::string core = base.url + "/zembrite/sdk.js" + (version > 0 ? "?v=" + std::to_string(version) : "");
  auto origins = site_origin_entries(*db, (*site)->id);
  if (!origins) return fail_wrap("loader site hosts", origins.error());
  std::string text =
      BuildSDKSiteLoaderJS((*site)->site_key, collect, core, site_allowed_hosts(*origins, (*site)->domain));
  // The text names the site's hosts and, without a configured site URL, the address the request
  // came in by: the validator holds a digest of it, so two loaders of one length differ.
  std::string etag = "W/\"zb-ldr-" + (*site)->site_key + "-" + std::to_string(version) + "-" +
                     std::to_string(text.size()) + "-" + util::sha1_hex(text).substr(0, 8) + "\"";
  // Compressed as the file serving compresses the core script, with the coding's validator.
  const http::Coding coding = http::choose_coding(r.headers.get("Accept-Encoding"));
  std::optional<std::string> coded = http::coded_text(text, coding);
  if (coded) etag = http::coded_etag(etag, coding);
  int64_t modified = version > 0 ? version : now;
  set_script_headers(w, etag, modified);
  w.headers.set("Vary", base.from_request ? "Host, X-Forwarded-Proto, Accept-Encoding" : "Accept-Encoding");
  w.headers.set("Cache-Control", std::string(kRevalidate));
  const bool unchanged = r.headers.has("If-None-Match") ? util::trim(r.headers.get("If-None-Match")) == etag
                                                        : not_modified_since(r, modified);
  if (unchanged) {
    not_modified(w);
  } else {
    w.status = 200;
    if (coded) w.headers.set("Content-Encoding", std::string(http::coding_name(coding)));
    w.body = coded ? std::move(*coded) : std::move(text);
  }
  return {};
}

// A path value that could name something outside the route: blank, or holding a separator,
// a parent step or NUL once decoded.
bool unsafe_name(std::string_view name) {
  return name.empty() || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

}  // namespace

Result<void> HandleSDKJS(http::Request& r, http::Response& w) {
  const std::string name = util::trim(r.path_value("file"));
  std::string key = name;
  if (key.ends_with(".js")) key = util::trim(key.substr(0, key.size() - 3));
  if (unsafe_name(name) || key.empty()) {
    w.not_found();
    return {};
  }
  if (is_core_name(name)) {
    serveSDKCoreJS(r, w);
    return {};
  }
  return serveSDKSiteLoaderJS(r, w, key);
}

}  // namespace zb::pipeline
