#pragma once
// The statements of the account pages and the seeding on zb_users.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace zb::accounts {

struct NewUser {
  std::string username;
  std::string email;
  std::string password_hash;
  int gid = 4;
  int status = 1;
  int64_t max_sites = 0;
  int64_t max_events_month = 0;
  int64_t now = 0;  // created_at and updated_at
};

struct LoginUser {
  int64_t id = 0;
  std::string username;
  std::string email;
  std::string password_hash;
  int status = 0;
  int gid = 4;  // NULL reads as 4
};

struct NamedUser {
  int64_t id = 0;
  int gid = 4;  // NULL reads as 4
};

struct AccountName {
  int64_t id = 0;
  std::string username;
  int gid = 4;  // NULL reads as 4
};

// The new row's id (plan_id 0). A taken name fails on the unique key.
Result<int64_t> insert_user(db::Database& d, const NewUser& u);
// An account made by single sign-on, inside the caller's transaction: plan_id keeps its column
// default. The new row's id.
Result<int64_t> insert_sso_user(db::Tx& tx, const NewUser& u);
// The row whose username, else whose email, equals the typed name exactly (oldest first).
Result<std::optional<LoginUser>> find_login_user(db::Database& d, const std::string& name);
// Whether any row's email equals the text exactly.
Result<bool> email_in_use(db::Database& d, const std::string& email);
// The first active row whose email equals the address exactly.
Result<std::optional<int64_t>> find_active_user_id_by_email(db::Database& d, const std::string& email);
Result<std::optional<NamedUser>> find_user_by_name(db::Database& d, const std::string& username);
// Up to limit active rows (oldest first) whose non-empty e-mail, trimmed, equals the address
// ignoring letter case.
Result<std::vector<AccountName>> find_active_users_by_email_folded(db::Database& d, const std::string& email,
                                                                   int limit);
Result<std::optional<AccountName>> find_user_by_id(db::Database& d, int64_t id);
// The stored password hash by id; nothing when there is no such row.
Result<std::optional<std::string>> password_hash_by_id(db::Database& d, int64_t id);
// Stores the new hash and ends every session (login_token emptied); false when no row matched.
Result<bool> update_password(db::Database& d, int64_t id, const std::string& hash, int64_t now);
Result<void> clear_login_token(db::Database& d, int64_t id);
Result<void> set_user_group(db::Database& d, int64_t id, int gid, int64_t now);
// Every account of the name (the install finish replaces it with the administrator).
Result<void> delete_users_by_name(db::Database& d, const std::string& username);

}  // namespace zb::accounts
