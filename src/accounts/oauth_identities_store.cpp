/*
 * Holds the SQL for zb_oauth_identities and wraps each statement in a function that returns
 * Result, passing database errors through unchanged. Lookups tell a missing row (an empty
 * optional, false or zero) apart from a failed query (an error). The insert comes in two forms,
 * one on the database handle and one inside a transaction, and both run the same statement.
 */
#include "accounts/oauth_identities_store.h"

#include "db/convert.h"

namespace zb::accounts {

namespace {

constexpr std::string_view kFindIdentityOwner = R"sql(
SELECT user_id FROM zb_oauth_identities WHERE provider = ? AND subject = ? LIMIT 1
)sql";

// The join keeps only accounts with status 1, so an identity of an account with any other status
// finds nothing here while find_identity_owner still reports its owner.
constexpr std::string_view kFindActiveIdentityAccount = R"sql(
SELECT u.id, u.username
FROM zb_oauth_identities i
JOIN zb_users u ON u.id = i.user_id
WHERE i.provider = ? AND i.subject = ? AND u.status = 1
LIMIT 1
)sql";

constexpr std::string_view kUserHasIdentityOf = R"sql(
SELECT 1 FROM zb_oauth_identities WHERE user_id = ? AND provider = ? LIMIT 1
)sql";

constexpr std::string_view kCountUserIdentities = R"sql(
SELECT COUNT(*) FROM zb_oauth_identities WHERE user_id = ?
)sql";

constexpr std::string_view kInsertIdentity = R"sql(
INSERT INTO zb_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)
)sql";

constexpr std::string_view kDeleteUserIdentitiesOf = R"sql(
DELETE FROM zb_oauth_identities WHERE user_id = ? AND provider = ?
)sql";

}  // namespace

Result<std::optional<int64_t>> find_identity_owner(db::Database& d, const std::string& provider,
                                                   const std::string& subject) {
  auto v = d.GetOnePrepared(kFindIdentityOwner, {provider, subject});
  if (!v) return std::unexpected(v.error());
  // No row is an empty optional, not an error.
  if (!*v) return std::nullopt;
  return db::toInt64(**v);
}

Result<std::optional<IdentityAccount>> find_active_identity_account(db::Database& d,
                                                                    const std::string& provider,
                                                                    const std::string& subject) {
  auto row = d.GetRowPrepared(kFindActiveIdentityAccount, {provider, subject});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return IdentityAccount{db::toInt64((**row)["id"]), db::toStr((**row)["username"])};
}

Result<bool> user_has_identity_of(db::Database& d, int64_t user_id, const std::string& provider) {
  auto v = d.GetOnePrepared(kUserHasIdentityOf, {user_id, provider});
  if (!v) return std::unexpected(v.error());
  // Only whether a row came back matters; its value is never read.
  return v->has_value();
}

Result<int64_t> count_user_identities(db::Database& d, int64_t user_id) {
  auto v = d.GetOnePrepared(kCountUserIdentities, {user_id});
  if (!v) return std::unexpected(v.error());
  // A missing row counts as zero links.
  return *v ? db::toInt64(**v) : 0;
}

Result<void> insert_identity(db::Database& d, const std::string& provider, const std::string& subject,
                             int64_t user_id, int64_t now) {
  // Whatever InsertPrepared returns on success is discarded.
  auto r = d.InsertPrepared(kInsertIdentity, {provider, subject, user_id, now});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> insert_identity(db::Tx& tx, const std::string& provider, const std::string& subject,
                             int64_t user_id, int64_t now) {
  auto r = tx.exec(kInsertIdentity, {provider, subject, user_id, now});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int64_t> delete_user_identities_of(db::Database& d, int64_t user_id, const std::string& provider) {
  // Returns the count of deleted rows, which is zero when the user had no identity at that
  // provider.
  return d.DeletePrepared(kDeleteUserIdentitiesOf, {user_id, provider});
}

}  // namespace zb::accounts
