#pragma once
// Where the account pages meet the OAuth2 sign-in: starting the flow, the translated error codes
// of the flow and the page data of the provider button, the session probe and the identity
// link. Until the OAuth2 flow is built these do nothing: oauth_flow_ready answers false, so the
// pages serve their local forms in every configuration and add no OAuth2 data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "http/router.h"
#include "tmpl/value.h"

namespace zb::accounts {

using PageData = tmpl::Value::Map;

// OAuth2 is configured and ready and the flow can be started.
bool oauth_flow_ready(const core::Config* cfg);
// Sends the visitor to the provider (only called when oauth_flow_ready holds).
void startOAuthAuthorization(http::Response& w, const http::Request& r, std::string_view intent);
// The translated message of a known sign-in error code in the query parameter "err".
std::optional<std::string> oauthLoginErrKey(const http::Request& r);
void appendOAuthHybridLoginData(PageData& data, const core::Config* cfg);
void appendOAuthHybridRegisterData(PageData& data, const core::Config* cfg);
void appendOAuthSessionProbe(PageData& data, const core::Config* cfg, const http::Request& r);
void attachOAuthBindPageData(PageData& data, int64_t user_id, const http::Request& r);

}  // namespace zb::accounts
