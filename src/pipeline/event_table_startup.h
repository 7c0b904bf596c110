#pragma once
// The event tables start-up creates.
#include <cstdint>
#include <string>
#include <utility>

#include "db/database.h"
#include "util/error.h"

namespace zb::pipeline {

// Start-up: the current month's table (its failure is returned) and the table of the same
// moment one calendar month later (failure ignored). Without a database nothing happens.
Result<void> MigrateAllEventShardTables(db::Database* db);
// The two tables start-up creates at `now`: this month's and that of now plus one calendar
// month, the day of the month carrying over (so on 31 January it is March's).
std::pair<std::string, std::string> event_shard_tables_at(int64_t now);

}  // namespace zb::pipeline
