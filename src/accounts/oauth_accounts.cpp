/*
 * Maps an identity at the provider, keyed by provider name and subject, to a local account.
 * oauthFindOrCreateUser first looks for an active account already holding the subject. Failing
 * that, it may attach the identity to the single account with the same verified address. Otherwise
 * it creates an account and its identity in one transaction. New accounts get a name from
 * oauthPickUsername, made free by oauthEnsureUsername, and the hash of a random placeholder
 * password nobody is told. oauthLinkForUser instead attaches a subject to a signed-in user and
 * reports conflicts as the flow's error codes.
 */
#include "accounts/oauth_accounts.h"

#include <algorithm>

#include "accounts/account_names.h"
#include "accounts/auth_page.h"
#include "accounts/email_address.h"
#include "accounts/oauth_identities_store.h"
#include "accounts/password.h"
#include "accounts/users_store.h"
#include "core/db_handle.h"
#include "db/transaction.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::accounts {

namespace {

// The shortest sanitised name accepted as is. It is also the fewest base characters kept in front
// of a suffix.
constexpr size_t kMinPickedChars = 3;
// The bare base is tried first, then _1 to _79: 80 candidates in all.
constexpr int kMaxNameSuffix = 79;
constexpr int kMemberGroup = 4;
// Used when there is no configuration or its quota is below 1.
constexpr int64_t kFallbackMaxSites = 3;
constexpr int64_t kFallbackMaxEvents = 100000;

bool is_console_admin(const AccountName& a) {
  return a.gid == 1 && a.username == core::AdminUsername();
}

// A subject the identity table cannot hold is refused before any statement.
Result<void> check_subject(const oauthUserClaims& claims) {
  if (claims.Sub.empty()) return fail("missing sub");
  // The limit is counted in UTF-8 characters, not bytes.
  if (util::utf8_count(claims.Sub) > kMaxSubjectChars) return fail("sub longer than 191 characters");
  return {};
}

Result<OAuthAccount> create_account(db::Database& d, const std::string& provider,
                                    const oauthUserClaims& claims) {
  // The address is optional: one the account forms would not take is left out rather than
  // failing the sign-in.
  const std::string email = valid_email_address(claims.Email) ? claims.Email : "";
  auto picked = oauthPickUsername(claims.PreferredUsername, email);
  if (!picked) return std::unexpected(picked.error());
  auto username = oauthEnsureUsername(d, *picked);
  if (!username) return std::unexpected(username.error());
  // The placeholder is only hashed and then dropped, so no one can sign in with it.
  auto placeholder = oauthPlaceholderPassword();
  if (!placeholder) return std::unexpected(placeholder.error());
  auto hash = hash_password(*placeholder);
  if (!hash) return std::unexpected(hash.error());

  core::ConfigPtr cfg = core::GetConfig();
  int64_t sites = cfg ? cfg->quota.default_max_sites : 0;
  int64_t events = cfg ? cfg->quota.default_max_events_month : 0;
  const int64_t now = now_unix();
  NewUser u{*username,
            email,
            *hash,
            kMemberGroup,
            1,
            sites >= 1 ? sites : kFallbackMaxSites,
            events >= 1 ? events : kFallbackMaxEvents,
            now};

  int64_t id = 0;
  // Both inserts share one transaction, so a failing identity insert also rolls back the new user.
  auto done = db::in_transaction_retrying(d.raw_pool(), [&](db::Tx& tx) -> Result<void> {
    auto inserted = insert_sso_user(tx, u);
    if (!inserted) return std::unexpected(inserted.error());
    // An insert that reports id 0 is treated as a failure rather than linking the identity to user
    // 0.
    if (*inserted == 0) return fail("lastInsertId");
    id = *inserted;
    return insert_identity(tx, provider, claims.Sub, id, now);
  });
  if (!done) return std::unexpected(done.error());
  return OAuthAccount{id, *username};
}

}  // namespace

std::string oauthSanitizeUsername(std::string_view text) {
  const std::string t = util::trim(text);
  std::string mapped;
  // Each UTF-8 code point maps to one character. For example, " Jé.rôme " trims to "Jé.rôme" and
  // maps to "J__r_me"; the halving below then gives "J_r_me".
  for (size_t i = 0; i < t.size();) {
    char32_t c = util::utf8_next(t, i);
    bool keep = c < 0x80 && (util::is_alnum(static_cast<char>(c)) || c == '_');
    mapped += keep ? static_cast<char>(c) : '_';
  }
  // Runs are halved in one pass, not collapsed: "a____b" becomes "a__b".
  std::string out =
      util::trim_right_chars(util::trim_left_chars(util::replace_all(mapped, "__", "_"), "_"), "_");
  // Every character is ASCII by now, so resize counts characters. Cutting can leave a trailing
  // "_", which the second trim removes.
  if (out.size() > kMaxOAuthUsernameChars) out.resize(kMaxOAuthUsernameChars);
  return util::trim_right_chars(util::trim_left_chars(out, "_"), "_");
}

Result<std::string> oauthPickUsername(std::string_view preferred, std::string_view email) {
  std::string name = oauthSanitizeUsername(preferred);
  // A result of 0 to 2 characters falls through to the e-mail's local part, then to a random name.
  if (name.size() >= kMinPickedChars) return name;
  if (!email.empty()) {
    name = oauthSanitizeUsername(email.substr(0, email.find('@')));
    if (name.size() >= kMinPickedChars) return name;
  }
  auto random = util::random_bytes(8);
  if (!random) return std::unexpected(random.error());
  return "u" + util::base64url_encode(*random);
}

Result<std::string> oauthEnsureUsername(db::Database& d, const std::string& base) {
  for (int n = 0; n <= kMaxNameSuffix; ++n) {
    std::string candidate = base;
    if (n > 0) {
      std::string suffix = "_" + std::to_string(n);
      // With suffix "_12" (3 characters), keep is 29, so a 32-character base becomes 29 + 3 = 32.
      // The max with 3 only matters for a longer suffix.
      size_t keep = std::max<size_t>(kMinPickedChars, kMaxOAuthUsernameChars - suffix.size());
      candidate = base.substr(0, std::min(keep, base.size())) + suffix;
    }
    // A reserved candidate is skipped, not refused, and the next suffix is tried.
    if (is_reserved_name(candidate)) continue;
    auto found = find_user_by_name(d, candidate);
    // A failed look-up counts as free: the insert then meets the unique key.
    if (!found) util::logf("[oauth] user bind: %v", found.error().message);
    if (!found || !*found) return candidate;
  }
  return fail("oauth username exhausted");
}

Result<std::string> oauthPlaceholderPassword() {
  auto random = util::random_bytes(28);
  if (!random) return std::unexpected(random.error());
  return "oauth:" + util::base64url_encode(*random);
}

std::string oauthLinkForUser(const core::OAuth2Config& block, int64_t user_id,
                             const oauthUserClaims& claims) {
  constexpr const char* kFailed = "oauth_failed";
  auto d = core::GetDB();
  // Every failure here, including a missing database, is at most logged. It reaches the caller
  // only as the generic oauth_failed.
  if (user_id < 1 || !d) return kFailed;
  if (auto ok = check_subject(claims); !ok) {
    util::logf("[oauth] user bind: %v", ok.error().message);
    return kFailed;
  }
  const std::string provider = block.ProviderOrDefault();
  auto owner = find_identity_owner(*d, provider, claims.Sub);
  if (!owner) {
    util::logf("[oauth] user bind: %v", owner.error().message);
    return kFailed;
  }
  // If the subject is already owned by this user, the link succeeds again with no write. If
  // another user owns it, the result is a conflict.
  if (*owner) return **owner == user_id ? "" : "oauth_subject_taken";
  auto has = user_has_identity_of(*d, user_id, provider);
  if (!has) {
    util::logf("[oauth] user bind: %v", has.error().message);
    return kFailed;
  }
  // A user holds at most one identity per provider, so a second subject from the same provider is
  // refused.
  if (*has) return "oauth_already_linked";
  if (auto r = insert_identity(*d, provider, claims.Sub, user_id, now_unix()); !r) {
    util::logf("[oauth] user bind: %v", r.error().message);
    return kFailed;
  }
  return "";
}

Result<OAuthAccount> oauthFindOrCreateUser(const core::OAuth2Config& block, const oauthUserClaims& claims) {
  auto d = core::GetDB();
  if (!d) return fail("db nil");
  if (auto ok = check_subject(claims); !ok) return std::unexpected(ok.error());
  const std::string provider = block.ProviderOrDefault();
  auto known = find_active_identity_account(*d, provider, claims.Sub);
  if (!known) return std::unexpected(known.error());
  // A known subject signs in to its account with no further writes.
  if (*known) return OAuthAccount{(*known)->id, (*known)->username};

  if (block.trust_email_link && claims.EmailVerified && valid_email_address(claims.Email)) {
    // Asking for at most 2 rows is enough to tell a single match from several.
    auto matches = find_active_users_by_email_folded(*d, claims.Email, 2);
    if (!matches) return std::unexpected(matches.error());
    // Several matches, or a match on the console administrator, fall through to creating a new
    // account.
    if (matches->size() == 1 && !is_console_admin(matches->front())) {
      const AccountName& a = matches->front();
      if (auto r = insert_identity(*d, provider, claims.Sub, a.id, now_unix()); !r)
        return std::unexpected(r.error());
      return OAuthAccount{a.id, a.username};
    }
  }
  return create_account(*d, provider, claims);
}

}  // namespace zb::accounts
