/*
 * Runs the three statements on zb_schema_migrations: creating the table, reading the recorded
 * versions in ascending order, and inserting one version with its name and time. Each statement
 * goes through db::statement_retrying with kSchemaDeadlockAttempts, so one rolled back by a
 * conflicting writer is run again. The table is created before the other two statements use it.
 */
#include "core/schema_migrations_store.h"

#include "db/convert.h"
#include "db/transaction.h"

namespace zb::core {

namespace {

constexpr std::string_view kCreateSchemaMigrations = R"sql(
CREATE TABLE IF NOT EXISTS zb_schema_migrations (
  version INT(10) UNSIGNED NOT NULL,
  name VARCHAR(128) NOT NULL DEFAULT '',
  applied_at INT(10) UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci
)sql";

constexpr std::string_view kSelectVersions = R"sql(
SELECT version FROM zb_schema_migrations ORDER BY version ASC
)sql";

constexpr std::string_view kInsertVersion = R"sql(
INSERT INTO zb_schema_migrations (version, name, applied_at) VALUES (?, ?, ?)
)sql";

// Errors of an insert whose key is already taken.
constexpr int kErrDupKey = 1022;
constexpr int kErrDupEntry = 1062;
constexpr int kErrDupUnique = 1169;
constexpr int kErrDupEntryWithKeyName = 1586;

// An insert that finds its version already recorded fails with one of these numbers. This happens
// when another process stamped the version first or a run is repeated.
bool is_key_conflict(const Error& e) {
  return e.code == kErrDupKey || e.code == kErrDupEntry || e.code == kErrDupUnique ||
         e.code == kErrDupEntryWithKeyName;
}

}  // namespace

Result<void> ensure_schema_migrations_table(db::Database& d) {
  auto r = db::statement_retrying([&] { return d.raw_pool().exec_text(kCreateSchemaMigrations); },
                                  kSchemaDeadlockAttempts);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<int64_t>> applied_schema_versions(db::Database& d) {
  auto rows =
      db::statement_retrying([&] { return d.GetAllPrepared(kSelectVersions); }, kSchemaDeadlockAttempts);
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(db::toInt64(row["version"]));
  return out;
}

Result<void> record_schema_version(db::Database& d, int version, std::string_view name, int64_t applied_at) {
  auto r = db::statement_retrying(
      [&] {
        return d.InsertPrepared(kInsertVersion, {version, name, applied_at});
      },
      kSchemaDeadlockAttempts);
  // Only a key conflict is swallowed. For example, when two nodes stamp version 3 at once, the
  // second insert fails on the taken key and still returns success.
  if (!r && !is_key_conflict(r.error())) return std::unexpected(r.error());
  return {};
}

}  // namespace zb::core
