#pragma once
// Raw events live in one table per local calendar month, zb_events_YYYYMM, defined by the
// program itself. An older installation may still have the single table zb_events: it is never
// written, but read with every range while it exists and may be dropped.
//
// Tables are created on demand: the program remembers the tables it has made or seen, creates
// an unknown month's table before its first insert and, when a known table has vanished (error
// 1146), creates it again and retries once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/value.h"
#include "util/error.h"

namespace zb::pipeline {

inline constexpr std::string_view kLegacyEventTable = "zb_events";

// The values of one event row. Each member is written to the event-table column of its name (the
// column list in event_tables.cpp names the member of every column; a member without a column
// fails the build).
struct EventRow {
  int64_t site_id = 0;
  std::string visitor_id;
  std::string session_id;
  std::string user_id;
  std::string event_type;
  std::string event_name;
  std::string path;
  std::string url_template;
  std::string referrer;
  std::string channel;
  std::string search_engine;
  std::string search_keyword;
  int64_t is_bot = 0;
  int64_t is_new_visitor = 0;
  std::string utm_source;
  std::string utm_medium;
  std::string utm_campaign;
  std::string utm_term;
  std::string utm_content;
  std::string props_json;
  int64_t ts = 0;          // event time, Unix seconds; 0 or below: now
  int64_t created_at = 0;  // time of storing; 0 or below: now
};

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

// Monthly table name of t's local month; 0 or below stands for now.
std::string EventTableForUnix(int64_t ts);
// "zb_events_" and six digits, lower case.
bool is_monthly_event_table(std::string_view name);
// A monthly name or exactly "zb_events".
bool is_event_table_name(std::string_view name);
// The CREATE TABLE IF NOT EXISTS statement of an event table (the name must be checked first).
std::string event_table_definition(std::string_view name);

// Issues the definition for a valid name and remembers the table; any other name fails with
// "invalid event table: <name>" and nothing is issued.
Result<void> EnsureEventTable(db::Database& db, std::string_view name);

// Stores one event in the table of its month. Text values are cut to their column sizes at
// character boundaries (and invalid UTF-8 replaced) so that strict mode never refuses a row.
Result<void> InsertEvent(db::Database& db, EventRow row);

// The pieces of InsertEvent, for writers that store many rows in one statement:
// the values of one row in insert order (text cut to the columns; a time of 0 or below is now),
// and the INSERT of `rows` rows into a table whose name was checked (is_event_table_name).
void append_event_row_args(db::Args& args, EventRow row);
std::string event_insert_sql(std::string_view table, size_t rows);
// Creates the table unless this process made or saw it; after an insert failed with 1146 (the
// table vanished), forget_event_table makes the next call create it again.
Result<void> ensure_known_event_table(db::Database& db, const std::string& table);
void forget_event_table(const std::string& table);
inline constexpr int kErrNoSuchEventTable = 1146;

// Narrows what each branch of the event union reads. The predicates go inside every branch, so
// the database reads only the site's rows of the window from each table, and only the named
// columns (so a union over several months never materialises props_json unless asked).
struct EventScope {
  int64_t site_id = 0;               // above 0: only this site
  int64_t ts_min = 0;                // above 0: ts >= ts_min
  int64_t ts_before = 0;             // above 0: ts < ts_before
  std::vector<std::string> columns;  // event columns to read; empty: every column
  // Further values scan_events reads after the columns: SQL expressions of the program's own
  // over one table's columns (no outside text). Nothing else reads them.
  std::vector<std::string_view> expressions;
  bool narrows() const { return site_id > 0 || ts_min > 0 || ts_before > 0 || !columns.empty(); }
};

// A FROM fragment and the arguments of its placeholders, which come before any placeholder of
// the caller's own WHERE clause: bind `args` first, then the caller's values.
struct EventsFrom {
  std::string sql;
  db::Args args;
};

// The FROM fragment over the event tables of [from, to) (Unix seconds; 0 or below: open) under
// the alias (trimmed; "e" when empty). One table reads as "`t` e"; several as a UNION ALL of
// their rows in ascending name order. Without any table the current month's table is created
// and used. With a narrowing scope every table is read through a sub-select that applies it.
Result<EventsFrom> EventsFromAlias(db::Database& db, int64_t from, int64_t to, std::string_view alias,
                                   const EventScope& scope = {});

// Event rows of all sites with ts at or after since.
Result<int64_t> CountEventsSince(db::Database& db, int64_t since);

// Every event table with sizes, row counts and time range: monthly tables newest first, the
// legacy table last.
Result<std::vector<EventTableMeta>> ListEventTableMeta(db::Database& db);

struct DropEventTablesResult {
  int64_t dropped = 0;  // tables dropped before the run ended
  Result<void> status;  // the error that stopped the run, if any
};
// Drops the named tables in order (names trimmed and lower-cased; missing tables are passed
// over). Stops at the current month's table ("不能删除当月事件表 <name>") and at a name that is
// no event table ("非法事件表名: <name>"); what was dropped before stays dropped.
DropEventTablesResult DropEventTables(db::Database& db, const std::vector<std::string>& names);

// Start-up: the current month's table (its failure is returned) and the table of the same
// moment one calendar month later (failure ignored). Without a database nothing happens.
Result<void> MigrateAllEventShardTables(db::Database* db);
// The two tables start-up creates at `now`: this month's and that of now plus one calendar
// month, the day of the month carrying over (so on 31 January it is March's).
std::pair<std::string, std::string> event_shard_tables_at(int64_t now);

// While an object of this class lives, listEventTables on its thread answers from one listing,
// taken at the first call (the aggregation worker keeps the table list for the length of a
// pass). Scopes nest; the innermost one answers. A scope made with a listing answers with that
// one (the worker's threads share the listing of their pass).
class EventTableListScope {
 public:
  EventTableListScope();
  explicit EventTableListScope(std::vector<std::string> tables);
  ~EventTableListScope();
  EventTableListScope(const EventTableListScope&) = delete;
  EventTableListScope& operator=(const EventTableListScope&) = delete;

 private:
  friend Result<std::vector<std::string>> listEventTables(db::Database& db);
  EventTableListScope* outer_ = nullptr;
  std::optional<std::vector<std::string>> tables_;
};

// Inner pieces, exposed for the readers of this folder and for tests.
Result<std::vector<std::string>> listEventTables(db::Database& db);
Result<std::vector<std::string>> eventTablesForRange(db::Database& db, int64_t from, int64_t to);
Result<bool> eventTableExists(db::Database& db, std::string_view name);
Result<void> fillEventTableTimeRange(db::Database& db, EventTableMeta& meta);
std::string monthKeyFromUnixShard(int64_t ts);
std::string formatMonthLabelShard(std::string_view key);
std::string formatBytesShard(int64_t n);
// The row-value readers of this folder: the shared converters db::toStr and db::toInt, so a value
// reads the same here as everywhere else.
std::string toStringShard(const db::Value& v);
int64_t toInt64Shard(const db::Value& v);

// Streams the scope's events (scope.site_id and scope.ts_min are required) from every table of
// the range in (ts, table, id) order, reading each table in pages of at most page_size rows by
// its (site_id, ts) index. Each row holds the scope's columns in order (every column when none
// are named), then its expressions, then ts and id. extra_where is further SQL of the program's
// own (no outside text), ANDed inside each table's query. While a page's rows are handed over,
// the table's next page is already being read on another connection of the pool. A failure ends
// the scan with that error; rows handed over stay handed over.
using EventRowFn = std::function<void(const std::vector<db::Value>& row)>;
Result<void> scan_events(db::Database& db, const EventScope& scope, std::string_view extra_where,
                         size_t page_size, const EventRowFn& fn);
// The same, ending early (without error) once fn answers false.
using EventRowWhileFn = std::function<bool(const std::vector<db::Value>& row)>;
Result<void> scan_events_while(db::Database& db, const EventScope& scope, std::string_view extra_where,
                               size_t page_size, const EventRowWhileFn& fn);

}  // namespace zb::pipeline
