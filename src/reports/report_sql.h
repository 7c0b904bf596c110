#pragma once
// Pieces the report stores share when they put their SQL together: the FROM fragment of one
// site's events in a window, and the placement of that fragment and of the bot filter in a
// query. Every value still travels as a bound argument; only program text is placed.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "pipeline/event_reads.h"
#include "util/error.h"
#include "util/sql_text.h"

namespace zb::reports {

// " AND <alias>is_bot = 0" when bots are left out, nothing otherwise.
inline std::string bots_filter(bool bots_excluded, std::string_view alias) {
  return bots_excluded ? fmt::format(" AND {}is_bot = 0", alias) : std::string();
}

// A report query whose holes are {from} and {bots}.
using ReportSql = util::SqlText<"from", "bots">;

// {from} becomes the FROM fragment (may be empty), {bots} the bot filter.
inline std::string place_sql(ReportSql sql, std::string_view from, bool bots_excluded,
                             std::string_view alias) {
  return sql.place(from, bots_filter(bots_excluded, alias));
}

// The site's events of [start, end) (end 0: open) under the alias e, each monthly table read
// through a sub-select of the named columns narrowed to the site and the window.
inline Result<pipeline::EventsFrom> site_events(db::Database& database, int64_t site_id, int64_t start,
                                                int64_t end, std::vector<std::string> columns) {
  pipeline::EventScope scope;
  scope.site_id = site_id;
  scope.ts_min = start;
  scope.ts_before = end;
  scope.columns = std::move(columns);
  return pipeline::EventsFromAlias(database, start, end, "e", scope);
}

// The fragment's arguments followed by the query's own.
inline db::Args with_args(db::Args head, std::initializer_list<db::Value> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

inline int64_t bots_flag(bool bots_excluded) {
  return bots_excluded ? 1 : 0;
}

}  // namespace zb::reports
