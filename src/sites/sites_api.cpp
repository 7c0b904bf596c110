// The JSON API of the sites (no template): read, save and the snippet of one site.
#include "core/i18n.h"
#include "core/web/reply.h"
#include "db/convert.h"
#include "pipeline/tracker/sdk.h"
#include "sites/handlers.h"
#include "sites/site_context.h"
#include "sites/site_editor.h"
#include "util/strings.h"

namespace zb::sites {

Result<void> HandleAPISiteGet(http::Request& r, http::Response& w) {
  auto user = core::requireLogin(w, r);
  // Returns empty success, so api_handler adds no error envelope of its own.
  if (!user) return {};
  auto site = parseOwnedSiteRef(user->UserID, r.path_value("ref"));
  // Undecodable, foreign and deleted references all answer the same 404.
  if (!site) return fail_status(404, "not found");
  core::WriteSuccess(w, Json{{"site", siteToAPIPayload(site)}}, "ok");
  return {};
}

Result<void> HandleAPISiteSave(http::Request& r, http::Response& w) {
  auto user = core::requireLogin(w, r);
  if (!user) return {};
  // The form token is checked before the reference is looked up, so a bad token answers 403 even
  // for a foreign site.
  if (!core::CheckCSRF(r)) return fail_status(403, core::T("err_csrf"));
  bool add = r.path_value("ref").empty();
  int64_t site_id = 0;
  if (!add) {
    auto site = parseOwnedSiteRef(user->UserID, r.path_value("ref"));
    // Passing 0 as site_id makes persistUserSite create a site. An existing site passes its own
    // id.
    if (!site) return fail_status(404, "not found");
    site_id = db::toInt(site->get("id"));
  }
  auto saved = persistUserSite(*user, site_id, r);
  // The error message is the user-facing text from persistUserSite, sent with a 400.
  if (!saved) return fail_status(400, saved.error().message);
  core::WriteSuccess(w, *saved, saved_message(add));
  return {};
}

Result<void> HandleAPISiteEmbed(http::Request& r, http::Response& w) {
  // Unlike the other two handlers, this one takes the session directly and answers a missing
  // session with a 401 envelope.
  auto user = core::GetSessionUser(r);
  if (!user) return fail_status(401, "unauthorized");
  auto site = parseOwnedSiteRef(user->UserID, r.path_value("ref"));
  if (!site) return fail_status(404, "not found");
  // The snippet's URLs are built on the host the request came to.
  std::string base = pipeline::requestHost(r);
  std::string key = db::toStr(site->get("site_key"));
  // Members in ascending order of their names.
  Json data = Json::object();
  data["embed_code"] = pipeline::BuildSDKEmbedCode(base, key);
  data["sdk_url"] = pipeline::SDKScriptURL(base, key);
  data["site_key"] = key;
  data["site_name"] = db::toStr(site->get("name"));
  data["site_ref"] = db::toStr(site->get("site_ref"));
  core::WriteSuccess(w, data, "ok");
  return {};
}

}  // namespace zb::sites
