#pragma once
// The console's statements on zb_users: the counts and list of the console, the user actions
// (enable, disable, group, quota, password) and the forgotten-password requests still waiting.
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace zb::admin {

Result<int64_t> count_users(db::Database& d);
// The 200 newest accounts, highest id first: id, username, email, status, gid (NULL as 4),
// max_sites, max_events_month, plan_id, created_at, last_login_at.
Result<db::Rows> list_console_users(db::Database& d);

// Forgotten-password requests since `since` (Unix seconds) that matched an account whose
// password has not been set or changed after them, one row per account, newest first, at most
// 50: id, username, email, requests (how many), requested_at (the newest).
Result<db::Rows> list_pending_forgot_requests(db::Database& d, int64_t since);

// The account's user name; nothing when no row has the id.
Result<std::optional<std::string>> find_console_user_name(db::Database& d, int64_t id);

// The actions below change the account of the id if there is one; the console looks the account
// up first (find_console_user_name) and acts only on one that exists.
// Status 1.
Result<void> enable_user(db::Database& d, int64_t id, int64_t now);
// Status 0 and the login token emptied, so the account's session ends with its next request.
Result<void> disable_user(db::Database& d, int64_t id, int64_t now);
Result<void> set_user_gid(db::Database& d, int64_t id, int gid, int64_t now);
Result<void> set_user_quota(db::Database& d, int64_t id, int64_t max_sites, int64_t max_events_month,
                            int64_t now);
// A new password hash, and the login token emptied: the account's session ends with its next
// request.
Result<void> set_user_password(db::Database& d, int64_t id, const std::string& hash, int64_t now);

}  // namespace zb::admin
