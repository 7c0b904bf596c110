// GET /api/user/oauth/status and POST /api/user/oauth/unlink: JSON only, no template. Without a
// session both answer 401; neither redirects to the sign-in page.
#include "accounts/handlers.h"
#include "accounts/oauth_hooks.h"
#include "accounts/oauth_identities_store.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "util/log.h"

namespace zb::accounts {

namespace {

Json status_json(const OAuthLinkStatus& s) {
  Json j = Json::object();
  j["linked"] = s.linked;
  j["provider"] = s.provider;
  j["ready"] = s.ready;
  return j;
}

}  // namespace

Result<void> HandleAPIUserOAuthStatus(http::Request& r, http::Response& w) {
  // HEAD is refused with 405 before the session is read; every other method gets the status.
  if (r.method == "HEAD") return fail_status(405, "method");
  auto user = core::GetSessionUser(r);
  if (!user) return fail_status(401, "unauthorized");
  // When OAuth2 is not ready this is still a success, with ready false, linked false and an empty
  // provider.
  core::WriteSuccess(w, status_json(oauthStatusForUser(user->UserID)));
  return {};
}

Result<void> HandleAPIUserOAuthUnlink(http::Request& r, http::Response& w) {
  auto user = core::GetSessionUser(r);
  if (!user) return fail_status(401, "unauthorized");
  // The CSRF check comes after the session check, so a signed-out request gets 401 rather than
  // 403.
  if (!core::CheckCSRF(r)) return fail_status(403, core::T("err_csrf"));
  core::ConfigPtr cfg = core::GetConfig();
  const core::OAuth2Config* block = cfg ? cfg->OAuth2Ready() : nullptr;
  if (!block) return fail_status(400, core::T("oauth.err_failed"));
  if (cfg->DisableLocalLoginEffective()) {
    // Without a local sign-in the last identity is the only way back into the account.
    auto links = countUserOAuthLinks(user->UserID);
    if (!links) util::logf("[oauth] unlink: %v", links.error().message);
    // A failed count is logged and treated like a single link, so the unlink is refused. For
    // example, with local sign-in disabled, one row answers 403 and two rows go on to the delete.
    if (!links || *links <= 1) return fail_status(403, core::T("oauth.err_unlink_blocked"));
  }
  auto d = core::GetDB();
  if (!d) return fail_status(503, core::T("oauth.err_failed"));
  // Only rows of the configured provider are removed; zero deleted rows still answers success with
  // linked false.
  if (auto n = delete_user_identities_of(*d, user->UserID, block->ProviderOrDefault()); !n) {
    util::logf("[oauth] unlink: %v", n.error().message);
    return fail_status(500, core::T("oauth.err_failed"));
  }
  Json data = Json::object();
  data["linked"] = false;
  core::WriteSuccess(w, data, core::T("oauth.unlink_ok"));
  return {};
}

}  // namespace zb::accounts
