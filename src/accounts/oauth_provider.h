#pragma once
// The two requests to the identity provider after it sent the browser back: the code exchanged
// for an access token, and the user information fetched with that token. Both go through one
// process-wide client: 20 s for each whole request, answers cut at 1 MiB, redirects followed only
// within the origin of the configured address (so the client secret and the token never reach
// another origin), http and https only.
//
// The access token is used for the one user-information request and then dropped: it is never
// stored, logged or put into an error. Error texts quote what the provider answered only for a
// refused request (a status outside 200-299), cut to a few hundred bytes with control characters
// escaped; a successful token answer never appears in one.
#include <cstdint>
#include <string>

#include "core/config.h"
#include "util/error.h"

namespace zb::accounts {

struct oauthTokenResponse {
  std::string AccessToken;  // access_token, required
  std::string TokenType;    // token_type
  int64_t ExpiresIn = 0;    // expires_in, an integer when present
};

// The identity, every value converted to text (a JSON string as it is, a number, boolean, object
// or array as its JSON text, absent or null as "") and trimmed.
struct oauthUserClaims {
  std::string Sub;                // sub
  std::string PreferredUsername;  // preferred_username, else username
  std::string Email;              // email
  bool EmailVerified = false;     // email_verified is true (or the text "true")
};

Result<oauthTokenResponse> oauthExchangeCode(const core::OAuth2Config& block, const std::string& code);
Result<oauthUserClaims> oauthFetchUserinfo(const core::OAuth2Config& block, const std::string& access_token);

}  // namespace zb::accounts
