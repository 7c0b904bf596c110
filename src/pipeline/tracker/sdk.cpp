#include "pipeline/tracker/sdk.h"

#include <ctime>
#include <mutex>
#include <unordered_map>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/project_root.h"
#include "core/web/session.h"
#include "pipeline/tracker/sdk_detail.h"
#include "pipeline/tracker/sdk_store.h"
#include "util/fs.h"
#include "util/html.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::pipeline {

namespace {

constexpr int64_t kSeenIntervalS = 300;
constexpr size_t kSeenMemoryMax = 10000;

// The loader, sent as written here (it is not minified by the build, so it is kept short). One
// function applied to the window and the document: the three page globals, then zbLoad(url, ms),
// which adds the core script as an async script element (fetched without credentials) and removes
// it when it has not loaded after ms. A script element from an allowed host runs under a page's
// Content-Security-Policy where a script made from fetched text would be refused as inline code.
// Where the browser has Trusted Types, the element's address is made by a policy of the loader's
// own, "zembrite", that makes only that address: a page that requires Trusted Types allows it by
// name ("trusted-types zembrite"). A page whose policy does not allow the name gets the address as
// text, which its default policy vets, if it has one; when that too is refused, nothing is loaded.
// Failures are silent: nothing throws into the page.
constexpr std::string_view kLoaderHead = "(function(w,d){w.ZembriteSiteKey=";
constexpr std::string_view kLoaderMiddle = ";w.ZembriteEndpoint=";
constexpr std::string_view kLoaderHosts = ";w.ZembriteHosts=[";
constexpr std::string_view kLoaderBody =
    "];function zbLoad(u,ms){var at=d.head||d.documentElement,el=d.createElement(\"script\"),"
    "tt=w.trustedTypes,p,t;try{p=tt&&tt.createPolicy(\"zembrite\",{createScriptURL:function(){return u}})}"
    "catch(e){}try{el.src=p?p.createScriptURL(u):u}catch(e){return}"
    "t=setTimeout(function(){el.onload=el.onerror=null;if(el.parentNode)el.parentNode.removeChild(el)},"
    "ms||1e4);el.async=true;el.crossOrigin=\"anonymous\";"
    "el.onload=el.onerror=function(){clearTimeout(t)};at.appendChild(el)}zbLoad(";
constexpr std::string_view kLoaderTail = ",1e4)})(window,document);\n";

// A Host header value of the form host[:port]: a name of letters, digits, ".", "-" and "_", or
// a bracketed IPv6 address; a port of 1 to 65535.
bool valid_host_header(std::string_view h) {
  if (h.empty() || h.size() > 261) return false;
  std::string_view name = h, port;
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : h.substr(1, close - 1))
      if (!(util::is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    name = {};
  } else {
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      name = h.substr(0, colon);
      port = h.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
    for (char c : name)
      if (!(util::is_alnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    for (char c : port)
      if (!util::is_digit(c)) return false;
    auto n = util::parse_int64(port);
    if (!n || *n < 1 || *n > 65535) return false;
  }
  return true;
}

struct SeenMemory {
  std::mutex mu;
  std::unordered_map<int64_t, int64_t> last;  // site id -> time of the last stamp attempt
};

SeenMemory& seen_memory() {
  static SeenMemory m;
  return m;
}

// True when the site has not been stamped by this process within the interval; remembers now.
bool seen_stamp_due(int64_t site_id, int64_t now) {
  SeenMemory& m = seen_memory();
  std::lock_guard lock(m.mu);
  auto it = m.last.find(site_id);
  if (it != m.last.end() && now - it->second < kSeenIntervalS && now >= it->second) return false;
  if (m.last.size() >= kSeenMemoryMax) {
    std::erase_if(m.last, [now](const auto& e) { return now - e.second >= kSeenIntervalS; });
    if (m.last.size() >= kSeenMemoryMax) m.last.clear();
  }
  m.last[site_id] = now;
  return true;
}

}  // namespace

namespace detail {

void forget_sdk_seen_stamps() {
  SeenMemory& m = seen_memory();
  std::lock_guard lock(m.mu);
  m.last.clear();
}

}  // namespace detail

std::string SDKScriptURL(std::string_view base, std::string_view site_key) {
  std::string b = util::trim_right_chars(util::trim(base), "/");
  return b + "/zembrite/" + util::trim(site_key) + ".js";
}

std::string BuildSDKEmbedCode(std::string_view base, std::string_view site_key) {
  return "<script src=\"" + util::html_escape(SDKScriptURL(base, site_key)) + "\" async></script>";
}

std::string SDKCoreJSPath() {
  return core::under_project_root("static/js/zembrite-sdk.js");
}

int64_t SDKCoreJSVersion() {
  std::string p = SDKCoreJSPath();
  if (!util::is_regular_file(p)) return 0;
  return util::mtime_unix(p).value_or(0);
}

std::string quoteJSString(std::string_view text) {
  return util::json_quote(text);
}

std::string BuildSDKSiteLoaderJS(std::string_view site_key, std::string_view collect_url,
                                 std::string_view core_url, const std::vector<std::string>& site_hosts) {
  std::string out;
  out.reserve(kLoaderBody.size() + 256);
  out.append(kLoaderHead).append(quoteJSString(site_key));
  out.append(kLoaderMiddle).append(quoteJSString(collect_url));
  out.append(kLoaderHosts);
  for (size_t i = 0; i < site_hosts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(quoteJSString(site_hosts[i]));
  }
  out.append(kLoaderBody).append(quoteJSString(core_url)).append(kLoaderTail);
  return out;
}

RequestBase request_base(const http::Request& r) {
  if (core::GetConfig()) {
    std::string site = util::trim_right_chars(core::SiteURL(), "/");
    if (!site.empty()) return {site, false};
  }
  const std::string& host = r.host.empty() ? r.headers.get("Host") : r.host;
  if (host.empty() || !valid_host_header(host)) return {"", true};
  std::string proto =
      core::from_trusted_proxy(r) ? util::to_lower(util::trim(r.headers.get("X-Forwarded-Proto"))) : "";
  if (proto != "http" && proto != "https") proto = r.tls ? "https" : "http";
  return {proto + "://" + host, true};
}

std::string requestHost(const http::Request& r) {
  return request_base(r).url;
}

void recordSDKSeen(db::Database& db, int64_t site_id, int64_t now) {
  if (site_id < 1 || !seen_stamp_due(site_id, now)) return;
  if (auto r = stamp_sdk_seen(db, site_id, now, kSeenIntervalS); !r)
    util::logf("warn: [sdk] seen stamp site=%d: %v", site_id, r.error().message);
}

void recordSDKSeen(int64_t site_id) {
  if (site_id < 1) return;
  auto db = core::GetDB();
  if (!db) return;
  recordSDKSeen(*db, site_id, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace zb::pipeline
