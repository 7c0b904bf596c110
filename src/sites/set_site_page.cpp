// The site switch, POST /user/set-site (no template): remembers an own site and returns to the
// page the switch came from. Only a POST with the form token changes the remembered site; a GET
// (a link from anywhere) or a POST without the token only returns.
#include "core/web/session.h"
#include "sites/handlers.h"
#include "sites/site_context.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::sites {

namespace {

// The Referer's path, and its query without site_ref and site_id, when it is a safe local
// target; else "".
std::string referer_target(const http::Request& r) {
  std::string referer = util::trim(r.headers.get("Referer"));
  if (referer.empty()) return "";
  auto u = util::url_parse(referer);
  if (!u || u->path.empty()) return "";
  std::string target = core::safeRedirect(u->escaped_path());
  if (target.empty() || u->raw_query.empty()) return target;
  util::Values q = util::parse_query(u->raw_query);
  q.del("site_ref");
  q.del("site_id");
  std::string rest = q.encode();
  return rest.empty() ? target : target + "?" + rest;
}

}  // namespace

void HandleUserSetSite(http::Request& r, http::Response& w) {
  auto user = core::requireLogin(w, r);
  if (!user) return;
  const bool post = r.method == "POST";
  if (post && core::CheckCSRF(r)) {
    std::string ref = util::trim(r.post_form_value("site_ref"));
    if (!ref.empty() && parseOwnedSiteRef(user->UserID, ref)) rememberSiteRef(w, r, ref);
  }
  std::string target = core::safeRedirect(post ? r.post_form_value("next") : r.query.get("next"));
  if (target.empty()) target = referer_target(r);
  if (target.empty() || target.starts_with("/user/set-site")) target = "/user/dashboard";
  w.redirect(r, target, 302);
}

}  // namespace zb::sites
