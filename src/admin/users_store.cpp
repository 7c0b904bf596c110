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

constexpr std::string_view kEnableUser = R"sql(
UPDATE zb_users SET status = 1, updated_at = ? WHERE id = ?
)sql";

constexpr std::string_view kDisableUser = R"sql(
UPDATE zb_users SET status = 0, login_token = '', updated_at = ? WHERE id = ?
)sql";

constexpr std::string_view kSetUserGid = R"sql(
UPDATE zb_users SET gid = ?, updated_at = ? WHERE id = ?
)sql";

constexpr std::string_view kSetUserQuota = R"sql(
UPDATE zb_users SET max_sites = ?, max_events_month = ?, updated_at = ? WHERE id = ?
)sql";

Result<void> done(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<int64_t> count_users(db::Database& d) {
  auto v = d.GetOnePrepared(kCountUsers);
  if (!v) return std::unexpected(v.error());
  return *v ? db::toInt64(**v) : 0;
}

Result<db::Rows> list_console_users(db::Database& d) {
  return d.GetAllPrepared(kListConsoleUsers);
}

Result<void> enable_user(db::Database& d, int64_t id, int64_t now) {
  return done(d.UpdatePrepared(kEnableUser, {now, id}));
}

Result<void> disable_user(db::Database& d, int64_t id, int64_t now) {
  return done(d.UpdatePrepared(kDisableUser, {now, id}));
}

Result<void> set_user_gid(db::Database& d, int64_t id, int gid, int64_t now) {
  return done(d.UpdatePrepared(kSetUserGid, {gid, now, id}));
}

Result<void> set_user_quota(db::Database& d, int64_t id, int64_t max_sites, int64_t max_events_month,
                            int64_t now) {
  return done(d.UpdatePrepared(kSetUserQuota, {max_sites, max_events_month, now, id}));
}

}  // namespace zb::admin
