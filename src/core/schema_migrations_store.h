#pragma once
// The statements on zb_schema_migrations, the bookkeeping of applied schema versions.
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace zb::core {

// How often a schema statement or version record is run again when it is rolled back as the
// loser of a conflict: instances that start at once on several nodes of a cluster run their
// schema statements, which roll back the others' writes to the same tables, for a while; a start
// can afford to wait for them.
inline constexpr int kSchemaDeadlockAttempts = 40;

// CREATE TABLE IF NOT EXISTS, before every use.
Result<void> ensure_schema_migrations_table(db::Database& d);
// Ascending; a text version reads by its leading integer.
Result<std::vector<int64_t>> applied_schema_versions(db::Database& d);
// A version already recorded counts as success.
Result<void> record_schema_version(db::Database& d, int version, std::string_view name, int64_t applied_at);

}  // namespace zb::core
