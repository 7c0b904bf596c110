/*
 * Wraps the four prepared statements on the legacy administrators table: a row count, the list of
 * usernames, a delete by username and an insert. Each function hands its SQL text to the database
 * object and passes any database error through unchanged. The insert always writes status 1 and
 * uses the same timestamp for both the creation and update columns, so a freshly written row shows
 * no later change.
 */
#include "core/admins_store.h"

#include "db/convert.h"

namespace zb::core {

namespace {

constexpr std::string_view kCountLegacyAdministrators = R"sql(
SELECT COUNT(*) FROM zb_admins
)sql";

constexpr std::string_view kLegacyAdministratorNames = R"sql(
SELECT username FROM zb_admins
)sql";

constexpr std::string_view kDeleteLegacyAdministrator = R"sql(
DELETE FROM zb_admins WHERE username = ?
)sql";

constexpr std::string_view kInsertLegacyAdministrator = R"sql(
INSERT INTO zb_admins (username, password, status, created_at, updated_at) VALUES (?, ?, 1, ?, ?)
)sql";

}  // namespace

// The count comes back as the raw value of the one-row result, left as a db::Value for the caller
// to convert.
Result<std::optional<db::Value>> count_legacy_administrators(db::Database& d) {
  return d.GetOnePrepared(kCountLegacyAdministrators);
}

Result<std::vector<std::string>> legacy_administrator_names(db::Database& d) {
  auto rows = d.GetAllPrepared(kLegacyAdministratorNames);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  // Usernames are converted with db::toStr in the order the rows arrive; no sorting or
  // de-duplication happens here.
  for (const auto& r : *rows) out.push_back(db::toStr(r["username"]));
  return out;
}

Result<void> delete_legacy_administrator(db::Database& d, const std::string& username) {
  auto r = d.DeletePrepared(kDeleteLegacyAdministrator, {username});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> insert_legacy_administrator(db::Database& d, const std::string& username,
                                         const std::string& password_hash, int64_t now) {
  auto r = d.InsertPrepared(kInsertLegacyAdministrator, {username, password_hash, now, now});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace zb::core
