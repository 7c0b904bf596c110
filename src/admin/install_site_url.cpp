// The site address the finish stores: typed, else where the wizard was opened from.
#include "admin/install_detail.h"
#include "core/web/middleware.h"
#include "core/web/session.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::admin {

std::string NormalizeInstallSiteURL(std::string_view text) {
  auto u = util::url_parse(util::trim(text));
  if (!u) return "";
  std::string scheme = util::to_lower(util::trim(u->scheme));
  std::string host = util::trim(u->host);
  if ((scheme != "http" && scheme != "https") || host.empty()) return "";
  return scheme + "://" + host + util::trim_right_chars(u->escaped_path(), "/") + "/";
}

// Tries four sources in order: the typed text, the Origin header, the scheme and host of the
// Referer (its path is dropped), and then the request's own scheme and host. The first one that
// normalises to a non-empty address wins.
std::string ResolveInstallSiteURL(const http::Request& r, std::string_view text) {
  if (std::string typed = NormalizeInstallSiteURL(text); !typed.empty()) return typed;
  if (std::string origin = util::trim(r.headers.get("Origin")); !origin.empty()) {
    if (std::string s = NormalizeInstallSiteURL(origin + "/"); !s.empty()) return s;
  }
  if (auto ref = util::url_parse(util::trim(r.headers.get("Referer")));
      ref && !ref->scheme.empty() && !ref->host.empty()) {
    if (std::string s = NormalizeInstallSiteURL(ref->scheme + "://" + ref->host + "/"); !s.empty()) return s;
  }
  std::string scheme = core::request_is_https(r, false) ? "https" : "http";
  // Forwarded headers count only from a trusted proxy, as X-Forwarded-Proto does.
  std::string forwarded = core::from_trusted_proxy(r) ? util::trim(r.headers.get("X-Forwarded-Host")) : "";
  // Only the first entry of a comma-separated X-Forwarded-Host list is used. For example,
  // "a.example, b.example" gives "a.example".
  std::string host = forwarded.empty() ? util::trim(r.host) : util::trim(util::split(forwarded, ",").front());
  if (host.empty()) return "";
  return NormalizeInstallSiteURL(scheme + "://" + host + "/");
}

}  // namespace zb::admin
