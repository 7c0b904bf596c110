/*
 * Holds the two outer layers of the chain. One sets the fixed response headers before passing the
 * request on; the other answers 404 for internal directories before routing. is_machine_path
 * decides which replies get only nosniff, and request_is_https decides whether HSTS is added.
 */
#include "core/web/middleware.h"

#include "core/web/session.h"
#include "util/fs.h"
#include "util/strings.h"

namespace zb::core {

namespace {

constexpr const char* kCSP =
    "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; "
    "style-src 'self' 'unsafe-inline' https:; script-src 'self' 'unsafe-inline' https:; "
    "font-src 'self' data: https:; connect-src 'self' https: wss: blob:; frame-src 'self' https:; "
    "frame-ancestors 'self'; base-uri 'self'; form-action 'self'";

// These are matched as plain prefixes without a trailing slash, so "/database" or "/docs2" are
// blocked as well.
constexpr const char* kBlockedPrefixes[] = {"/data",     "/cache", "/language",
                                            "/dev_docs", "/docs",  "/migrations"};

// rest is the path after "/language/". For example, "cn/flag.SVG" splits into two parts whose
// second ends in ".svg" in any letter case, so it passes, while "cn/sub/flag.svg" or
// "cn/pack.json" do not.
bool flag_icon_path(std::string_view rest) {
  auto parts = util::split(rest, "/");
  return parts.size() == 2 && util::to_lower(util::path_ext(parts[1])) == ".svg";
}

}  // namespace

bool request_is_https(const http::Request& r, bool trim_header) {
  if (r.tls) return true;
  const std::string& proto = r.headers.get("X-Forwarded-Proto");
  if (proto.empty() || !from_trusted_proxy(r)) return false;
  return util::iequals(trim_header ? util::trim_view(proto) : std::string_view(proto), "https");
}

bool is_machine_path(std::string_view path) {
  return path == "/collect" || path.starts_with("/collect/") || path.starts_with("/sdk/") ||
         path.starts_with("/zembrite/");
}

void set_security_headers(const http::Request& r, http::Response& w) {
  w.headers.set("X-Content-Type-Options", "nosniff");
  if (is_machine_path(r.path)) return;
  w.headers.set("Referrer-Policy", "strict-origin-when-cross-origin");
  w.headers.set("X-Frame-Options", "SAMEORIGIN");
  w.headers.set("Content-Security-Policy", kCSP);
  w.headers.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  if (request_is_https(r, false))
    w.headers.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}

http::Handler SecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    set_security_headers(r, w);
    next(r, w);
  };
}

http::Handler BlockSensitivePaths(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    const std::string& p = r.path;
    // This is checked before the blocked prefixes, since "/cache" would otherwise catch the logo
    // files.
    if (p.starts_with("/cache/logo/")) return next(r, w);
    if (p.starts_with("/language/")) {
      // 10 is the length of "/language/"; every other path under it gets a 404.
      if (flag_icon_path(std::string_view(p).substr(10))) return next(r, w);
      return w.not_found();
    }
    for (const char* prefix : kBlockedPrefixes)
      if (p.starts_with(prefix)) return w.not_found();
    next(r, w);
  };
}

}  // namespace zb::core
