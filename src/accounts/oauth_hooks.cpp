#include "accounts/oauth_hooks.h"

namespace zb::accounts {

bool oauth_flow_ready(const core::Config*) {
  return false;
}

void startOAuthAuthorization(http::Response& w, const http::Request&, std::string_view) {
  w.not_found();
}

std::optional<std::string> oauthLoginErrKey(const http::Request&) {
  return std::nullopt;
}

void appendOAuthHybridLoginData(PageData&, const core::Config*) {}

void appendOAuthHybridRegisterData(PageData&, const core::Config*) {}

void appendOAuthSessionProbe(PageData&, const core::Config*, const http::Request&) {}

void attachOAuthBindPageData(PageData&, int64_t, const http::Request&) {}

}  // namespace zb::accounts
