#include "pipeline/event_reads.h"

#include <fmt/format.h>

#include <future>
#include <system_error>
#include <utility>

#include "pipeline/event_tables.h"
#include "pipeline/event_tables_detail.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::pipeline {

namespace {

// {from} is the fragment of EventsFromAlias.
constexpr std::string_view kCountEventsSince = R"sql(
SELECT COUNT(*) FROM {from} WHERE e.ts >= ?)sql";

Result<std::vector<std::string>> column_list(const EventScope& scope) {
  std::vector<std::string> cols;
  if (scope.columns.empty()) {
    for (const auto& c : kEventColumns) cols.emplace_back(c.name);
    return cols;
  }
  for (const auto& c : scope.columns) {
    if (!is_event_column(c)) return fail("invalid event column: " + c);
    cols.push_back(c);
  }
  return cols;
}

// " WHERE ..." of a scope's predicates (empty when none), with their arguments appended.
std::string scope_where(const EventScope& scope, db::Args& args) {
  std::vector<std::string> conds;
  if (scope.site_id > 0) {
    conds.emplace_back("`site_id` = ?");
    args.emplace_back(scope.site_id);
  }
  if (scope.ts_min > 0) {
    conds.emplace_back("`ts` >= ?");
    args.emplace_back(scope.ts_min);
  }
  if (scope.ts_before > 0) {
    conds.emplace_back("`ts` < ?");
    args.emplace_back(scope.ts_before);
  }
  if (conds.empty()) return "";
  return " WHERE " + util::join(conds, " AND ");
}

// One table's share of a scan: the current page, where the next one starts, and the next page
// while it is being read.
struct ScanCursor {
  std::string table;
  std::vector<std::vector<db::Value>> rows;
  size_t pos = 0;
  bool exhausted = false;
  bool started = false;
  int64_t last_ts = 0;
  int64_t last_id = 0;
  std::future<Result<db::Table>> next;
};

}  // namespace

Result<EventsFrom> EventsFromAlias(db::Database& database, int64_t from, int64_t to, std::string_view alias,
                                   const EventScope& scope) {
  std::string a = util::trim(alias);
  if (a.empty()) a = "e";
  // The alias is program text; keep it to a plain identifier all the same.
  for (char c : a) {
    if (!util::is_alnum(c) && c != '_') return fail("invalid alias: " + a);
  }
  auto tables = eventTablesForRange(database, from, to);
  if (!tables) return std::unexpected(tables.error());
  if (tables->empty()) {
    std::string current = EventTableForUnix(0);
    if (auto made = EnsureEventTable(database, current); !made)
      util::logf("[events] create %s: %v", current, made.error().message);
    tables->push_back(std::move(current));
  }

  EventsFrom out;
  if (!scope.narrows()) {
    if (tables->size() == 1) {
      out.sql = quoted(tables->front()) + " " + a;
      return out;
    }
    std::vector<std::string> parts;
    for (const auto& t : *tables) parts.push_back("SELECT * FROM " + quoted(t));
    out.sql = "(" + util::join(parts, " UNION ALL ") + ") " + a;
    return out;
  }

  auto cols = column_list(scope);
  if (!cols) return std::unexpected(cols.error());
  const std::string select = "SELECT " + join_quoted(*cols) + " FROM ";
  std::vector<std::string> parts;
  for (const auto& t : *tables) parts.push_back(select + quoted(t) + scope_where(scope, out.args));
  out.sql = "(" + util::join(parts, " UNION ALL ") + ") " + a;
  return out;
}

Result<int64_t> CountEventsSince(db::Database& database, int64_t since) {
  EventScope scope;
  scope.ts_min = since;
  scope.columns = {"ts"};
  auto from = EventsFromAlias(database, since, 0, "e", scope);
  if (!from) return std::unexpected(from.error());
  db::Args args = std::move(from->args);
  args.emplace_back(since);
  auto v = database.GetOnePrepared(fmt::format(kCountEventsSince, fmt::arg("from", from->sql)), args);
  if (!v) return std::unexpected(v.error());
  return v->has_value() ? toInt64Shard(**v) : 0;
}

Result<void> scan_events(db::Database& database, const EventScope& scope, std::string_view extra_where,
                         size_t page_size, const EventRowFn& fn) {
  return scan_events_while(database, scope, extra_where, page_size, [&fn](const std::vector<db::Value>& row) {
    fn(row);
    return true;
  });
}

Result<void> scan_events_while(db::Database& database, const EventScope& scope, std::string_view extra_where,
                               size_t page_size, const EventRowWhileFn& fn) {
  if (scope.site_id <= 0 || scope.ts_min <= 0) return fail("event scan: site and start required");
  if (page_size == 0) page_size = 1;
  auto cols = column_list(scope);
  if (!cols) return std::unexpected(cols.error());
  const size_t ts_col = cols->size() + scope.expressions.size();
  const size_t id_col = ts_col + 1;
  auto tables = eventTablesForRange(database, scope.ts_min, scope.ts_before);
  if (!tables) return std::unexpected(tables.error());

  std::string where = " WHERE `site_id` = ? AND `ts` >= ?";
  if (scope.ts_before > 0) where += " AND `ts` < ?";
  if (!extra_where.empty()) where += fmt::format(" AND ({})", extra_where);
  std::string select = "SELECT " + join_quoted(*cols);
  for (std::string_view expr : scope.expressions) select.append(", ").append(expr);
  select += ", `ts`, `id` FROM ";
  const std::string order = fmt::format(" ORDER BY `ts`, `id` LIMIT {}", page_size);

  // Starts reading the page after the cursor's rows, on a connection of its own.
  auto request = [&](ScanCursor& c) {
    db::Args args = {scope.site_id, scope.ts_min};
    if (scope.ts_before > 0) args.emplace_back(scope.ts_before);
    std::string sql = select + quoted(c.table) + where;
    if (c.started) {
      // Written as a range on ts, so that each page starts where the last one ended in the index.
      sql += " AND `ts` >= ? AND (`ts` > ? OR `id` > ?)";
      args.emplace_back(c.last_ts);
      args.emplace_back(c.last_ts);
      args.emplace_back(c.last_id);
    }
    auto read = [&pool = database.raw_pool(), sql = sql + order, args = std::move(args)] {
      return pool.query_table(sql, args);
    };
    try {
      c.next = std::async(std::launch::async, read);
    } catch (const std::system_error&) {  // no thread to spare: the page is read when it is needed
      c.next = std::async(std::launch::deferred, read);
    }
  };
  // The next page becomes the cursor's rows; the one after it is read while they are handed over.
  auto fetch = [&](ScanCursor& c) -> Result<void> {
    if (!c.next.valid()) request(c);
    auto page = c.next.get();
    if (!page) return std::unexpected(page.error());
    c.started = true;
    c.rows = std::move(page->rows);
    c.pos = 0;
    c.exhausted = c.rows.size() < page_size;
    if (!c.rows.empty()) {
      c.last_ts = toInt64Shard(c.rows.back().at(ts_col));
      c.last_id = toInt64Shard(c.rows.back().at(id_col));
    }
    if (!c.exhausted) request(c);
    return {};
  };

  std::vector<ScanCursor> cursors;
  for (auto& t : *tables) cursors.push_back(ScanCursor{std::move(t)});

  while (true) {
    ScanCursor* best = nullptr;
    int64_t best_ts = 0;
    for (auto& c : cursors) {
      if (c.pos == c.rows.size()) {
        if (c.exhausted) continue;
        if (auto got = fetch(c); !got) return got;
        if (c.rows.empty()) continue;
      }
      const auto& row = c.rows[c.pos];
      const int64_t ts = toInt64Shard(row.at(ts_col));
      // Cursors are visited in table order, so a tie on ts goes to the earlier table; within a
      // table the rows already come in (ts, id) order.
      if (best == nullptr || ts < best_ts) {
        best = &c;
        best_ts = ts;
      }
    }
    if (best == nullptr) return {};
    if (!fn(best->rows[best->pos])) return {};
    ++best->pos;
  }
}

}  // namespace zb::pipeline
