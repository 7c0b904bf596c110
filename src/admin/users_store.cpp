/*
 * Holds the console's statements on zb_users and zb_audit_logs, each run as a prepared call with
 * its parameters in placeholder order. Reads return rows or one value. Every update passes through
 * done, which keeps only success or the error, so an update matching no row still succeeds.
 */
#include "admin/users_store.h"

#include "db/convert.h"

namespace zb::admin {

namespace {

constexpr std::string_view kCountUsers = R"sql(
SELECT COUNT(*) FROM zb_users
)sql";

constexpr std::string_view kListConsoleUsers = R"sql(
SELECT id, username, email, status, COALESCE(gid, 4) AS gid, max_sites, max_events_month, plan_id,
       created_at, last_login_at
FROM zb_users
ORDER BY id DESC
LIMIT 200
)sql";

// A request is the audit row of the forgotten-password form (its user id is the account that
// the typed address matched, 0 for none); it is answered by a later password set by the console
// or changed by the account itself.
constexpr std::string_view kPendingForgotRequests = R"sql(
SELECT u.id, u.username, u.email, COUNT(*) AS requests, MAX(a.created_at) AS requested_at
FROM zb_audit_logs a
JOIN zb_users u ON u.id = a.user_id
WHERE a.action = 'user.forgot_request' AND a.user_id > 0 AND a.created_at >= ?
  AND NOT EXISTS (
    SELECT 1 FROM zb_audit_logs b
    WHERE b.created_at >= a.created_at AND b.id > a.id AND b.user_id = a.user_id
      AND b.action IN ('user.password_set', 'user.password_change'))
GROUP BY u.id, u.username, u.email
ORDER BY requested_at DESC, u.id DESC
LIMIT 50
)sql";

constexpr std::string_view kSetUserPassword = R"sql(
UPDATE zb_users SET password = ?, login_token = '', updated_at = ? WHERE id = ?
)sql";

constexpr std::string_view kUserName = R"sql(
SELECT username FROM zb_users WHERE id = ?
)sql";

constexpr std::string_view kEnableUser = R"sql(
UPDATE zb_users SET status = 1, updated_at = ? WHERE id = ?
)sql";

// Disabling also empties login_token, as setting a password does; enabling leaves the token as it
// is.
constexpr std::string_view kDisableUser = R"sql(
UPDATE zb_users SET status = 0, login_token = '', updated_at = ? WHERE id = ?
)sql";

constexpr std::string_view kSetUserGid = R"sql(
UPDATE zb_users SET gid = ?, updated_at = ? WHERE id = ?
)sql";

constexpr std::string_view kSetUserQuota = R"sql(
UPDATE zb_users SET max_sites = ?, max_events_month = ?, updated_at = ? WHERE id = ?
)sql";

// The number UpdatePrepared returns is dropped; only success or the error is passed on.
Result<void> done(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<int64_t> count_users(db::Database& d) {
  auto v = d.GetOnePrepared(kCountUsers);
  if (!v) return std::unexpected(v.error());
  // A query that yields no value counts as 0 users.
  return *v ? db::toInt64(**v) : 0;
}

Result<db::Rows> list_console_users(db::Database& d) {
  return d.GetAllPrepared(kListConsoleUsers);
}

// since is the only bound parameter, the lower time limit. A request is dropped once a later audit
// row for the same account (same or later time, higher id) sets or changes the password. Rows
// whose user id is 0 never appear.
Result<db::Rows> list_pending_forgot_requests(db::Database& d, int64_t since) {
  return d.GetAllPrepared(kPendingForgotRequests, {since});
}

Result<std::optional<std::string>> find_console_user_name(db::Database& d, int64_t id) {
  auto v = d.GetOnePrepared(kUserName, {id});
  if (!v) return std::unexpected(v.error());
  // No row gives an empty optional, which the caller can tell apart from a database error.
  if (!*v) return std::nullopt;
  return db::toStr(**v);
}

Result<void> enable_user(db::Database& d, int64_t id, int64_t now) {
  return done(d.UpdatePrepared(kEnableUser, {now, id}));
}

Result<void> disable_user(db::Database& d, int64_t id, int64_t now) {
  return done(d.UpdatePrepared(kDisableUser, {now, id}));
}

// The parameters follow the placeholders: gid, then the time, then the id.
Result<void> set_user_gid(db::Database& d, int64_t id, int gid, int64_t now) {
  return done(d.UpdatePrepared(kSetUserGid, {gid, now, id}));
}

Result<void> set_user_quota(db::Database& d, int64_t id, int64_t max_sites, int64_t max_events_month,
                            int64_t now) {
  // The order is max_sites, max_events_month, the time, then the id, matching kSetUserQuota.
  return done(d.UpdatePrepared(kSetUserQuota, {max_sites, max_events_month, now, id}));
}

Result<void> set_user_password(db::Database& d, int64_t id, const std::string& hash, int64_t now) {
  // The hash is stored as given; this statement also empties login_token and stamps updated_at.
  return done(d.UpdatePrepared(kSetUserPassword, {hash, now, id}));
}

}  // namespace zb::admin
