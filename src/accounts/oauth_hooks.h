#pragma once
// Where the pages meet the OAuth2 sign-in: starting the flow, the translated error codes of the
// flow, the identity-link status, and the page data of the provider button (hybrid mode), the
// session probe and the identity link. Every builder adds nothing (or a false status) when
// OAuth2 is not ready or a query fails; the pages always render.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "http/router.h"
#include "tmpl/value.h"
#include "util/error.h"

namespace zb::accounts {

using PageData = tmpl::Value::Map;

// OAuth2 is configured and ready and the flow can be started.
bool oauth_flow_ready(const core::Config* cfg);
// Makes the state, sets the flow cookies and sends the visitor to the provider (302
// "/login?err=oauth_failed" when OAuth2 is not ready or the random source fails).
void startOAuthAuthorization(http::Response& w, const http::Request& r, std::string_view intent);

// The translated message of a known sign-in error code in the query parameter "err" of /login
// and /register; nothing for any other value.
std::optional<std::string> oauthLoginErrKey(const http::Request& r);
// The translated message of a link error code ("oauth_err" of the password and settings pages).
std::string oauthLinkErrMessage(std::string_view code);

struct OAuthLinkStatus {
  bool linked = false;
  std::string provider;  // empty when OAuth2 is not ready
  bool ready = false;
};
OAuthLinkStatus oauthStatusForUser(int64_t user_id);
// The user's identity rows over every provider.
Result<int64_t> countUserOAuthLinks(int64_t user_id);

// The page's "Redirect" when it is text and a safe local path, else "".
std::string oauthRedirectFromData(const PageData& data);
// OAuthHybrid and OAuthStartURL, unless the configuration is in SSO-only login (registration) mode.
void appendOAuthHybridLoginData(PageData& data, const core::Config* cfg);
void appendOAuthHybridRegisterData(PageData& data, const core::Config* cfg);
// OAuthSessionProbe, OAuthProbeEmbedBase, OAuthProbeIdpOrigin and OAuthProbeOAuthStartURL for a
// signed-out visitor.
void appendOAuthSessionProbe(PageData& data, const core::Config* cfg, const http::Request& r);
// OAuthReady, OAuthLinked, OAuthProvider, and from the page address OAuthBindOk ("oauth_link"
// exactly "1") and OAuthErrMsg ("oauth_err").
void attachOAuthBindPageData(PageData& data, int64_t user_id, const http::Request& r);

}  // namespace zb::accounts
