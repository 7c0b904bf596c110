#pragma once
// The event tables as the admin console lists and drops them.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace zb::pipeline {

// One event table as the admin console lists it.
struct EventTableMeta {
  std::string TableName;   // lower case
  std::string MonthKey;    // "YYYYMM", or "legacy"
  std::string MonthLabel;  // "2024 年 3 月", or "旧版单表（zb_events）"
  int64_t RowCount = 0;    // exact count when above 0, else the information-schema estimate
  int64_t DataSize = 0;    // data plus index length in bytes
  std::string DataSizeLabel;
  int64_t MinTS = 0;
  int64_t MaxTS = 0;
  bool IsCurrentMonth = false;
  bool IsLegacy = false;
  bool CanDrop = false;
};

// Every event table with sizes, row counts and time range: monthly tables newest first, the
// legacy table last.
Result<std::vector<EventTableMeta>> ListEventTableMeta(db::Database& db);

struct DropEventTablesResult {
  int64_t dropped = 0;  // tables dropped before the run ended
  Result<void> status;  // the error that stopped the run, if any
};
// Drops the named tables (names trimmed and lower-cased). Every name is checked before anything
// is dropped: the current month's table or a name that is no event table refuses the whole
// request (in the request's language) and drops nothing. The tables dropped
// are those of the database's own list of event tables that were named (a name without a table
// is passed over and not counted); a failing DROP stops the run, and what was dropped before it
// stays dropped.
DropEventTablesResult DropEventTables(db::Database& db, const std::vector<std::string>& names);

}  // namespace zb::pipeline
