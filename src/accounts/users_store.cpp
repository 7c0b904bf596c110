/*
 * Holds the SQL that the account code runs on zb_users, with thin wrappers that bind parameters,
 * run the statements through db::Database or a db::Tx, and turn rows into the header's structs.
 * Every wrapper passes a database error on as std::unexpected. Single-row lookups return
 * std::nullopt when nothing matches. A NULL gid reads as 4 through COALESCE in the queries.
 */
#include "accounts/users_store.h"

#include "db/convert.h"

namespace zb::accounts {

namespace {

// plan_id is fixed at 0. The last two placeholders, created_at and updated_at, both receive
// NewUser::now.
constexpr std::string_view kInsertUser = R"sql(
INSERT INTO zb_users (username, email, password, gid, status, max_sites, max_events_month, plan_id,
                      created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)
)sql";

// A name that is some account's user name wins over another account's e-mail address, so an
// address typed at registration can never shadow a user name at sign-in.
constexpr std::string_view kFindLoginUser = R"sql(
SELECT id, username, email, password, status, COALESCE(gid, 4) AS gid
FROM zb_users
WHERE username = ? OR email = ?
ORDER BY (username = ?) DESC, id
LIMIT 1
)sql";

// Active means status 1; the match is exact, and the lowest id wins when several rows share the
// address.
constexpr std::string_view kFindActiveUserByEmail = R"sql(
SELECT id FROM zb_users WHERE email = ? AND status = 1 ORDER BY id LIMIT 1
)sql";

// Lists no plan_id column, so the column default applies; otherwise the same nine values as
// kInsertUser.
constexpr std::string_view kInsertSsoUser = R"sql(
INSERT INTO zb_users (username, email, password, gid, status, max_sites, max_events_month, created_at,
                      updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
)sql";

constexpr std::string_view kFindActiveUsersByEmailFolded = R"sql(
SELECT id, username, COALESCE(gid, 4) AS gid
FROM zb_users
WHERE status = 1 AND TRIM(email) <> '' AND LOWER(TRIM(email)) = LOWER(?)
ORDER BY id
LIMIT ?
)sql";

constexpr std::string_view kFindUserById = R"sql(
SELECT id, username, COALESCE(gid, 4) AS gid FROM zb_users WHERE id = ? LIMIT 1
)sql";

constexpr std::string_view kEmailInUse = R"sql(
SELECT 1 FROM zb_users WHERE email = ? LIMIT 1
)sql";

constexpr std::string_view kFindUserByName = R"sql(
SELECT id, COALESCE(gid, 4) AS gid FROM zb_users WHERE username = ? LIMIT 1
)sql";

constexpr std::string_view kPasswordById = R"sql(
SELECT password FROM zb_users WHERE id = ? LIMIT 1
)sql";

// Emptying login_token in the same statement ends the account's existing sessions together with
// the password change.
constexpr std::string_view kUpdatePassword = R"sql(
UPDATE zb_users SET password = ?, login_token = '', updated_at = ? WHERE id = ?
)sql";

constexpr std::string_view kClearLoginToken = R"sql(
UPDATE zb_users SET login_token = '' WHERE id = ?
)sql";

constexpr std::string_view kSetUserGroup = R"sql(
UPDATE zb_users SET gid = ?, updated_at = ? WHERE id = ?
)sql";

constexpr std::string_view kDeleteUsersByName = R"sql(
DELETE FROM zb_users WHERE username = ?
)sql";

}  // namespace

Result<int64_t> insert_user(db::Database& d, const NewUser& u) {
  return d.InsertPrepared(kInsertUser, {u.username, u.email, u.password_hash, u.gid, u.status, u.max_sites,
                                        u.max_events_month, u.now, u.now});
}

// Runs inside the caller's transaction, so the row exists only if the caller commits.
Result<int64_t> insert_sso_user(db::Tx& tx, const NewUser& u) {
  auto r = tx.exec(kInsertSsoUser, {u.username, u.email, u.password_hash, u.gid, u.status, u.max_sites,
                                    u.max_events_month, u.now, u.now});
  if (!r) return std::unexpected(r.error());
  return r->last_insert_id;
}

namespace {
// gid is read as an integer and narrowed to int.
AccountName account_name(const db::Row& r) {
  return {db::toInt64(r["id"]), db::toStr(r["username"]), static_cast<int>(db::toInt(r["gid"]))};
}
}  // namespace

Result<std::vector<AccountName>> find_active_users_by_email_folded(db::Database& d, const std::string& email,
                                                                   int limit) {
  // limit is bound as int64_t for the LIMIT placeholder. The rows come back oldest first, and each
  // row is mapped by account_name.
  auto rows = d.GetAllPrepared(kFindActiveUsersByEmailFolded, {email, int64_t{limit}});
  if (!rows) return std::unexpected(rows.error());
  std::vector<AccountName> out;
  for (const auto& r : *rows) out.push_back(account_name(r));
  return out;
}

Result<std::optional<AccountName>> find_user_by_id(db::Database& d, int64_t id) {
  auto row = d.GetRowPrepared(kFindUserById, {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return account_name(**row);
}

Result<std::optional<LoginUser>> find_login_user(db::Database& d, const std::string& name) {
  // The name is bound three times: username match, email match and the ORDER BY test. If account 3
  // has username "bob" and account 7 has email "bob", both match, and the ORDER BY puts account 3
  // first.
  auto row = d.GetRowPrepared(kFindLoginUser, {name, name, name});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  const db::Row& r = **row;
  return LoginUser{db::toInt64(r["id"]),
                   db::toStr(r["username"]),
                   db::toStr(r["email"]),
                   db::toStr(r["password"]),
                   static_cast<int>(db::toInt(r["status"])),
                   static_cast<int>(db::toInt(r["gid"]))};
}

Result<bool> email_in_use(db::Database& d, const std::string& email) {
  auto v = d.GetOnePrepared(kEmailInUse, {email});
  if (!v) return std::unexpected(v.error());
  // True as soon as any row exists, whatever its status.
  return v->has_value();
}

Result<std::optional<int64_t>> find_active_user_id_by_email(db::Database& d, const std::string& email) {
  auto v = d.GetOnePrepared(kFindActiveUserByEmail, {email});
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  // The single id column, converted from the first row found.
  return db::toInt64(**v);
}

Result<std::optional<NamedUser>> find_user_by_name(db::Database& d, const std::string& username) {
  auto row = d.GetRowPrepared(kFindUserByName, {username});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return NamedUser{db::toInt64((**row)["id"]), static_cast<int>(db::toInt((**row)["gid"]))};
}

Result<std::optional<std::string>> password_hash_by_id(db::Database& d, int64_t id) {
  auto v = d.GetOnePrepared(kPasswordById, {id});
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  return db::toStr(**v);
}

Result<bool> update_password(db::Database& d, int64_t id, const std::string& hash, int64_t now) {
  auto n = d.UpdatePrepared(kUpdatePassword, {hash, now, id});
  if (!n) return std::unexpected(n.error());
  // True only when the UPDATE reports at least one affected row.
  return *n > 0;
}

Result<void> clear_login_token(db::Database& d, int64_t id) {
  auto n = d.UpdatePrepared(kClearLoginToken, {id});
  if (!n) return std::unexpected(n.error());
  // The affected-row count is ignored, so an id with no row still counts as success.
  return {};
}

Result<void> set_user_group(db::Database& d, int64_t id, int gid, int64_t now) {
  auto n = d.UpdatePrepared(kSetUserGroup, {gid, now, id});
  if (!n) return std::unexpected(n.error());
  // As with clear_login_token, a missing id is not reported as an error.
  return {};
}

Result<void> delete_users_by_name(db::Database& d, const std::string& username) {
  auto r = d.DeletePrepared(kDeleteUsersByName, {username});
  if (!r) return std::unexpected(r.error());
  // Removes every row with the name; zero rows is success.
  return {};
}

}  // namespace zb::accounts
