#pragma once
// The statements on zb_oauth_identities: one row per identity at a provider linked to a local
// account; (provider, subject) is unique, so an identity belongs to at most one account.
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace zb::accounts {

// The column sizes, in characters.
inline constexpr size_t kMaxProviderChars = 64;
inline constexpr size_t kMaxSubjectChars = 191;

struct IdentityAccount {
  int64_t id = 0;
  std::string username;
};

// The user id the identity is linked to.
Result<std::optional<int64_t>> find_identity_owner(db::Database& d, const std::string& provider,
                                                   const std::string& subject);
// The active account (status 1) the identity is linked to.
Result<std::optional<IdentityAccount>> find_active_identity_account(db::Database& d,
                                                                    const std::string& provider,
                                                                    const std::string& subject);
Result<bool> user_has_identity_of(db::Database& d, int64_t user_id, const std::string& provider);
// The user's identity rows over every provider.
Result<int64_t> count_user_identities(db::Database& d, int64_t user_id);
// A taken identity fails on the unique key.
Result<void> insert_identity(db::Database& d, const std::string& provider, const std::string& subject,
                             int64_t user_id, int64_t now);
Result<void> insert_identity(db::Tx& tx, const std::string& provider, const std::string& subject,
                             int64_t user_id, int64_t now);
// The number of rows deleted.
Result<int64_t> delete_user_identities_of(db::Database& d, int64_t user_id, const std::string& provider);

}  // namespace zb::accounts
