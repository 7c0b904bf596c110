#include "pipeline/event_tables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "db/convert.h"
#include "pipeline/column_text.h"
#include "pipeline/local_time.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// One column of an event table: its definition and the EventRow member an insert writes to it
// (none for id). Text is cut to max_chars characters (0: no cut, only invalid UTF-8 replaced).
struct EventColumn {
  std::string_view name;
  std::string_view type;
  std::string EventRow::*text = nullptr;
  int64_t EventRow::*number = nullptr;
  size_t max_chars = 0;
};

// Every column of an event table, in definition order: the one list the definition, the insert
// and the readers follow.
constexpr std::array<EventColumn, 23> kEventColumns = {{
    {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
    {"site_id", "INT UNSIGNED NOT NULL", nullptr, &EventRow::site_id},
    {"visitor_id", "VARCHAR(64) NOT NULL DEFAULT ''", &EventRow::visitor_id, nullptr, 64},
    {"session_id", "VARCHAR(64) NOT NULL DEFAULT ''", &EventRow::session_id, nullptr, 64},
    {"user_id", "VARCHAR(64) NOT NULL DEFAULT ''", &EventRow::user_id, nullptr, 64},
    {"event_type", "VARCHAR(32) NOT NULL", &EventRow::event_type, nullptr, 32},
    {"event_name", "VARCHAR(64) NOT NULL DEFAULT ''", &EventRow::event_name, nullptr, 64},
    {"path", "VARCHAR(512) NOT NULL DEFAULT ''", &EventRow::path, nullptr, 512},
    {"url_template", "VARCHAR(512) NOT NULL DEFAULT ''", &EventRow::url_template, nullptr, 512},
    {"referrer", "VARCHAR(1024) NOT NULL DEFAULT ''", &EventRow::referrer, nullptr, 1024},
    {"channel", "VARCHAR(32) NOT NULL DEFAULT ''", &EventRow::channel, nullptr, 32},
    {"search_engine", "VARCHAR(32) NOT NULL DEFAULT ''", &EventRow::search_engine, nullptr, 32},
    {"search_keyword", "VARCHAR(128) NOT NULL DEFAULT ''", &EventRow::search_keyword, nullptr, 128},
    {"is_bot", "TINYINT NOT NULL DEFAULT 0", nullptr, &EventRow::is_bot},
    {"is_new_visitor", "TINYINT NOT NULL DEFAULT 0", nullptr, &EventRow::is_new_visitor},
    {"utm_source", "VARCHAR(128) NOT NULL DEFAULT ''", &EventRow::utm_source, nullptr, 128},
    {"utm_medium", "VARCHAR(128) NOT NULL DEFAULT ''", &EventRow::utm_medium, nullptr, 128},
    {"utm_campaign", "VARCHAR(128) NOT NULL DEFAULT ''", &EventRow::utm_campaign, nullptr, 128},
    {"utm_term", "VARCHAR(128) NOT NULL DEFAULT ''", &EventRow::utm_term, nullptr, 128},
    {"utm_content", "VARCHAR(128) NOT NULL DEFAULT ''", &EventRow::utm_content, nullptr, 128},
    {"props_json", "MEDIUMTEXT NULL", &EventRow::props_json, nullptr, 0},
    {"ts", "INT UNSIGNED NOT NULL DEFAULT 0", nullptr, &EventRow::ts},
    {"created_at", "INT UNSIGNED NOT NULL DEFAULT 0", nullptr, &EventRow::created_at},
}};

// Every member of EventRow is written to a column: the members' sizes add up to the row's.
constexpr bool every_event_row_member_has_a_column() {
  size_t bytes = 0;
  for (const auto& c : kEventColumns) {
    if (c.text != nullptr) bytes += sizeof(std::string);
    if (c.number != nullptr) bytes += sizeof(int64_t);
  }
  return bytes == sizeof(EventRow);
}
static_assert(every_event_row_member_has_a_column(), "an EventRow member has no event-table column");

constexpr std::string_view kEventTableKeys = R"sql(
  PRIMARY KEY (`id`),
  KEY `idx_site_ts` (`site_id`, `ts`),
  KEY `idx_site_channel` (`site_id`, `channel`, `ts`),
  KEY `idx_site_event` (`site_id`, `event_name`, `ts`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='原始事件按月分表')sql";

constexpr std::string_view kSelectEventTableNames = R"sql(
SELECT table_name AS name FROM information_schema.tables
WHERE table_schema = DATABASE() AND (table_name = 'zb_events' OR table_name REGEXP '^zb_events_[0-9]{6}$'))sql";

constexpr std::string_view kSelectEventTableSizes = R"sql(
SELECT table_name AS name, table_rows AS row_count, data_length AS data_bytes, index_length AS index_bytes
FROM information_schema.tables
WHERE table_schema = DATABASE() AND (table_name = 'zb_events' OR table_name REGEXP '^zb_events_[0-9]{6}$')
ORDER BY table_name DESC)sql";

constexpr std::string_view kCountTablesNamed = R"sql(
SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?)sql";

// {table} is a checked event-table name, quoted.
constexpr std::string_view kSelectEventTimeRange = R"sql(
SELECT MIN(ts) AS min_at, MAX(ts) AS max_at, COUNT(*) AS cnt FROM {table})sql";

// {from} is the fragment of EventsFromAlias.
constexpr std::string_view kCountEventsSince = R"sql(
SELECT COUNT(*) FROM {from} WHERE e.ts >= ?)sql";

bool is_event_column(std::string_view c) {
  return std::any_of(kEventColumns.begin(), kEventColumns.end(),
                     [c](const EventColumn& e) { return e.name == c; });
}

const RE2& monthly_name_pattern() {
  static const RE2 re(R"(^zb_events_\d{6}$)");
  return re;
}

// Tables this process has created or seen, so that inserts do not issue their definition each
// time. A table dropped behind our back is noticed by its insert failing with 1146.
class KnownTables {
 public:
  bool has(const std::string& name) {
    std::lock_guard lock(mu_);
    return names_.contains(name);
  }
  void add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.insert(name);
  }
  void forget(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.erase(name);
  }

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};

KnownTables& known_tables() {
  static KnownTables k;
  return k;
}

std::string quoted(std::string_view name) {
  return fmt::format("`{}`", name);
}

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

std::string join_quoted(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += quoted(c);
  }
  return out;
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

// The insert of an event row into a table (the name checked first): every column but id, one
// placeholder each. Statements are kept per table, so each month's text is built once.
const std::string& event_insert(const std::string& table) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> cache;
  std::lock_guard lock(mu);
  auto [it, fresh] = cache.try_emplace(table);
  if (fresh) {
    std::vector<std::string> names;
    for (const auto& c : kEventColumns)
      if (c.name != "id") names.emplace_back(c.name);
    std::vector<std::string> marks(names.size(), "?");
    it->second = fmt::format("INSERT INTO {} ({})\nVALUES ({})", quoted(table), join_quoted(names),
                             util::join(marks, ", "));
  }
  return it->second;
}

}  // namespace

std::string EventTableForUnix(int64_t ts) {
  if (ts <= 0) ts = now_unix();
  return "zb_events_" + local_month_key(ts);
}

bool is_monthly_event_table(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), monthly_name_pattern());
}

bool is_event_table_name(std::string_view name) {
  return name == kLegacyEventTable || is_monthly_event_table(name);
}

std::string event_table_definition(std::string_view name) {
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (", quoted(name));
  for (const auto& c : kEventColumns) sql += fmt::format("\n  {} {},", quoted(c.name), c.type);
  sql += kEventTableKeys;
  return sql;
}

Result<void> EnsureEventTable(db::Database& database, std::string_view name) {
  if (!is_event_table_name(name)) return fail(fmt::format("invalid event table: {}", name));
  auto done = database.raw_pool().ExecText(event_table_definition(name));
  if (!done) return std::unexpected(done.error());
  known_tables().add(std::string(name));
  return {};
}

void append_event_row_args(db::Args& args, EventRow row) {
  const int64_t now = now_unix();
  if (row.ts <= 0) row.ts = now;
  if (row.created_at <= 0) row.created_at = now;
  for (const auto& c : kEventColumns) {
    if (c.number != nullptr) args.emplace_back(row.*c.number);
    if (c.text == nullptr) continue;
    std::string& text = row.*c.text;
    if (c.max_chars > 0)
      args.emplace_back(fit_column(text, c.max_chars));
    else
      args.emplace_back(util::utf8_valid(text) ? std::move(text) : util::utf8_sanitize(text));
  }
}

std::string event_insert_sql(std::string_view table, size_t rows) {
  const std::string& one = event_insert(std::string(table));
  if (rows <= 1) return one;
  const std::string_view tuple = std::string_view(one).substr(one.rfind('('));
  std::string sql = one;
  sql.reserve(one.size() + (rows - 1) * (tuple.size() + 2));
  for (size_t i = 1; i < rows; ++i) sql.append(", ").append(tuple);
  return sql;
}

Result<void> ensure_known_event_table(db::Database& database, const std::string& table) {
  if (known_tables().has(table)) return {};
  return EnsureEventTable(database, table);
}

void forget_event_table(const std::string& table) {
  known_tables().forget(table);
}

Result<void> InsertEvent(db::Database& database, EventRow row) {
  if (row.ts <= 0) row.ts = now_unix();
  const std::string table = EventTableForUnix(row.ts);
  if (!is_event_table_name(table)) return fail("invalid event table: " + table);
  if (auto made = ensure_known_event_table(database, table); !made) return made;

  const std::string& sql = event_insert(table);
  db::Args args;
  args.reserve(kEventColumns.size() - 1);
  append_event_row_args(args, std::move(row));
  auto inserted = database.InsertPrepared(sql, args);
  if (!inserted && inserted.error().code == kErrNoSuchEventTable) {
    forget_event_table(table);
    if (auto made = EnsureEventTable(database, table); !made) return made;
    inserted = database.InsertPrepared(sql, args);
  }
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

namespace {
thread_local EventTableListScope* current_list_scope = nullptr;
}  // namespace

EventTableListScope::EventTableListScope() : outer_(current_list_scope) {
  current_list_scope = this;
}

EventTableListScope::EventTableListScope(std::vector<std::string> tables)
    : outer_(current_list_scope), tables_(std::move(tables)) {
  current_list_scope = this;
}

EventTableListScope::~EventTableListScope() {
  current_list_scope = outer_;
}

Result<std::vector<std::string>> listEventTables(db::Database& database) {
  EventTableListScope* scope = current_list_scope;
  if (scope != nullptr && scope->tables_) return *scope->tables_;
  auto res = database.GetAllPrepared(kSelectEventTableNames);
  if (!res) return std::unexpected(res.error());
  std::set<std::string> names;
  for (const auto& r : *res) {
    std::string name = util::to_lower(toStringShard(r["name"]));
    if (is_event_table_name(name)) names.insert(std::move(name));
  }
  std::vector<std::string> out(names.begin(), names.end());
  if (scope != nullptr) scope->tables_ = out;
  return out;
}

Result<std::vector<std::string>> eventTablesForRange(db::Database& database, int64_t from, int64_t to) {
  auto all = listEventTables(database);
  if (!all) return all;
  if (from <= 0 && to <= 0) return all;
  const std::string lower = from > 0 ? monthKeyFromUnixShard(from) : "197001";
  const std::string upper = to > 0 ? monthKeyFromUnixShard(to) : local_month_key(now_unix());
  std::vector<std::string> out;
  for (auto& name : *all) {
    if (name == kLegacyEventTable) {
      out.push_back(std::move(name));
      continue;
    }
    const std::string_view month = std::string_view(name).substr(name.size() - 6);
    if (month >= lower && month <= upper) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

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

Result<bool> eventTableExists(db::Database& database, std::string_view name) {
  auto v = database.GetOnePrepared(kCountTablesNamed, {std::string(name)});
  if (!v) return std::unexpected(v.error());
  return v->has_value() && toInt64Shard(**v) > 0;
}

Result<void> fillEventTableTimeRange(db::Database& database, EventTableMeta& meta) {
  auto row =
      database.GetRowPrepared(fmt::format(kSelectEventTimeRange, fmt::arg("table", quoted(meta.TableName))));
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return {};
  meta.MinTS = toInt64Shard((*row)->get("min_at"));
  meta.MaxTS = toInt64Shard((*row)->get("max_at"));
  const int64_t cnt = toInt64Shard((*row)->get("cnt"));
  if (cnt > 0) meta.RowCount = cnt;
  return {};
}

Result<std::vector<EventTableMeta>> ListEventTableMeta(db::Database& database) {
  auto res = database.GetAllPrepared(kSelectEventTableSizes);
  if (!res) return std::unexpected(res.error());
  const std::string current = EventTableForUnix(0);
  std::vector<EventTableMeta> out;
  for (const auto& r : *res) {
    EventTableMeta m;
    m.TableName = util::to_lower(toStringShard(r["name"]));
    if (!is_event_table_name(m.TableName)) continue;
    m.RowCount = toInt64Shard(r["row_count"]);
    m.DataSize = toInt64Shard(r["data_bytes"]) + toInt64Shard(r["index_bytes"]);
    m.IsCurrentMonth = m.TableName == current;
    m.IsLegacy = m.TableName == kLegacyEventTable;
    m.CanDrop = !m.IsCurrentMonth;
    m.DataSizeLabel = formatBytesShard(m.DataSize);
    if (m.IsLegacy) {
      m.MonthKey = "legacy";
      m.MonthLabel = "旧版单表（zb_events）";
    } else {
      m.MonthKey = m.TableName.substr(m.TableName.size() - 6);
      m.MonthLabel = formatMonthLabelShard(m.MonthKey);
    }
    out.push_back(std::move(m));
  }
  for (auto& m : out) {
    if (auto filled = fillEventTableTimeRange(database, m); !filled) return std::unexpected(filled.error());
  }
  std::sort(out.begin(), out.end(), [](const EventTableMeta& a, const EventTableMeta& b) {
    if (a.IsLegacy != b.IsLegacy) return b.IsLegacy;
    return a.TableName > b.TableName;
  });
  return out;
}

DropEventTablesResult DropEventTables(db::Database& database, const std::vector<std::string>& names) {
  DropEventTablesResult out;
  const std::string current = EventTableForUnix(0);
  for (const auto& raw : names) {
    const std::string name = util::to_lower(util::trim_view(raw));
    if (name.empty()) continue;
    if (name == current) {
      out.status = fail("不能删除当月事件表 " + name);
      return out;
    }
    if (!is_event_table_name(name)) {
      out.status = fail("非法事件表名: " + name);
      return out;
    }
    auto exists = eventTableExists(database, name);
    if (!exists) {
      out.status = std::unexpected(exists.error());
      return out;
    }
    if (!*exists) continue;
    auto dropped = database.raw_pool().ExecText("DROP TABLE " + quoted(name));
    known_tables().forget(name);
    if (!dropped) {
      out.status = std::unexpected(dropped.error());
      return out;
    }
    ++out.dropped;
  }
  return out;
}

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

std::string monthKeyFromUnixShard(int64_t ts) {
  return local_month_key(ts);
}

std::string formatMonthLabelShard(std::string_view key) {
  if (key.size() != 6 || !std::all_of(key.begin(), key.end(), util::is_digit)) return std::string(key);
  std::string_view month = key.substr(4);
  while (!month.empty() && month.front() == '0') month.remove_prefix(1);
  return fmt::format("{} 年 {} 月", key.substr(0, 4), month);
}

std::string formatBytesShard(int64_t n) {
  if (n <= 0) return "0 B";
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr std::array<std::string_view, 4> units = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < units.size()) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, units[unit]);
}

std::string toStringShard(const db::Value& v) {
  return db::toStr(v);
}

int64_t toInt64Shard(const db::Value& v) {
  return db::toInt(v);
}

namespace {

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
      return pool.QueryTable(sql, args);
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
