#pragma once
// Reading the events of a range over the monthly event tables: the FROM fragment of a union
// of their rows, a count, and the paged scan in time order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/value.h"
#include "util/error.h"

namespace zb::pipeline {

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
