#include "pipeline/event_table_startup.h"

#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "util/log.h"

namespace zb::pipeline {

std::pair<std::string, std::string> event_shard_tables_at(int64_t now) {
  return {EventTableForUnix(now), EventTableForUnix(add_local_months(now, 1))};
}

Result<void> MigrateAllEventShardTables(db::Database* database) {
  if (database == nullptr) return {};
  const auto [current, next] = event_shard_tables_at(now_unix());
  if (auto made = EnsureEventTable(*database, current); !made) return made;
  // Next month's table is made ahead of time; its insert would create it all the same.
  if (auto made = EnsureEventTable(*database, next); !made)
    util::logf("warn: event shard next month %s: %v", next, made.error().message);
  return {};
}

}  // namespace zb::pipeline
