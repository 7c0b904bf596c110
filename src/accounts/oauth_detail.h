#pragma once
// Inner pieces of the OAuth2 sign-in, exposed for tests only.
#include <chrono>
#include <string>
#include <string_view>

#include "accounts/oauth_provider.h"
#include "util/error.h"

namespace zb::accounts::detail {

// The body of a successful token answer, decoded; errors never quote the body.
Result<oauthTokenResponse> decode_token_answer(std::string_view body);
// The body of a successful user-information answer, decoded.
Result<oauthUserClaims> decode_userinfo(std::string_view body);
// What a provider answered, fit for an error text: trimmed, at most a few hundred bytes (cut at
// a character boundary) and quoted with control characters escaped.
std::string provider_text(std::string_view body);
// The per-request limit of the provider client (20 s); tests shorten it.
void set_provider_timeout(std::chrono::milliseconds timeout);
// How long a callback waits for a place at the provider gate (kGateWait); tests change it.
void set_gate_wait(std::chrono::milliseconds wait);
// Callbacks waiting for a place at the provider gate now.
size_t gate_waiting();

}  // namespace zb::accounts::detail
