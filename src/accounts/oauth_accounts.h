#pragma once
// Local accounts behind identities at the provider: linking an identity to the signed-in user,
// finding or creating the account of a sign-in, and the user names and unusable passwords of
// accounts created that way.
//
// E-mail linking (oauth2.trust_email_link) attaches an identity at its first sign-in to an
// existing account only when the provider says the address is verified, exactly one active
// account has that address (trimmed, ignoring letter case) and that account is not the console
// administrator; otherwise a new account is created as without the setting.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/oauth_provider.h"
#include "core/config.h"
#include "db/database.h"
#include "util/error.h"

namespace zb::accounts {

inline constexpr size_t kMaxOAuthUsernameChars = 32;

// Letters, digits and "_" only: spaces, "." and "-" and every other character become "_", runs
// of underscores are halved, "_" trimmed from both ends, at most 32 characters.
std::string oauthSanitizeUsername(std::string_view text);
// The sanitised preferred name, else the sanitised local part of the e-mail address, when it has
// at least 3 characters; else "u" and 11 random characters. An error only when the random source
// fails.
Result<std::string> oauthPickUsername(std::string_view preferred, std::string_view email);
// The first free name of base, base_1 ... base_79 (the base cut so every candidate keeps within
// 32 characters); the console administrator's name, in any letter case, is never free.
Result<std::string> oauthEnsureUsername(db::Database& d, const std::string& base);
// "oauth:" and 38 random characters: the password of an account made by single sign-on.
Result<std::string> oauthPlaceholderPassword();

// Links the identity to the user: "" on success (also when it is linked to this user already),
// else the flow's error code ("oauth_failed", "oauth_subject_taken", "oauth_already_linked").
std::string oauthLinkForUser(const core::OAuth2Config& block, int64_t user_id, const oauthUserClaims& claims);

struct OAuthAccount {
  int64_t id = 0;
  std::string username;
};
// The active account of the identity, the account it is attached to by e-mail, or a new one
// (group 4, the configured quotas) created together with its identity in one transaction.
Result<OAuthAccount> oauthFindOrCreateUser(const core::OAuth2Config& block, const oauthUserClaims& claims);

}  // namespace zb::accounts
