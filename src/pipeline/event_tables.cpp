/*
 * Names, defines and creates on demand the monthly event tables, and lists them. EnsureEventTable
 * checks a name, issues CREATE TABLE IF NOT EXISTS built from kEventColumns and kEventTableKeys,
 * and records the name in a process-wide mutex-guarded set that ensure_known_event_table consults
 * and forget_event_table clears. listEventTables queries information_schema unless the thread's
 * innermost EventTableListScope already holds a listing, and caches a fresh listing there;
 * eventTablesForRange filters that listing by month key.
 */
#include "pipeline/event_tables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "db/convert.h"
#include "pipeline/event_tables_detail.h"
#include "pipeline/local_time.h"
#include "util/strings.h"

namespace zb::pipeline {

namespace {

constexpr std::string_view kEventTableKeys = R"sql(
  PRIMARY KEY (`id`),
  KEY `idx_site_ts` (`site_id`, `ts`),
  KEY `idx_site_channel` (`site_id`, `channel`, `ts`),
  KEY `idx_site_event` (`site_id`, `event_name`, `ts`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='原始事件按月分表')sql";

constexpr std::string_view kSelectEventTableNames = R"sql(
SELECT table_name AS name FROM information_schema.tables
WHERE table_schema = DATABASE() AND (table_name = 'zb_events' OR table_name REGEXP '^zb_events_[0-9]{6}$'))sql";

// Compiled once on first use; FullMatch needs the whole name to fit, so any prefix or suffix
// fails.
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

// A function-local static: one set, made on first use and shared by every thread.
KnownTables& known_tables() {
  static KnownTables k;
  return k;
}

}  // namespace

// Adds backticks without escaping, so the name must already be a checked table or column name.
std::string quoted(std::string_view name) {
  return fmt::format("`{}`", name);
}

std::string join_quoted(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += quoted(c);
  }
  return out;
}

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
  // Each column line ends in a comma; kEventTableKeys then adds the keys and closes the
  // parenthesis.
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (", quoted(name));
  for (const auto& c : kEventColumns) sql += fmt::format("\n  {} {},", quoted(c.name), c.type);
  sql += kEventTableKeys;
  return sql;
}

Result<void> EnsureEventTable(db::Database& database, std::string_view name) {
  // The name is spliced into SQL, so it is checked before anything runs.
  if (!is_event_table_name(name)) return fail(fmt::format("invalid event table: {}", name));
  auto done = database.raw_pool().exec_text(event_table_definition(name));
  if (!done) return std::unexpected(done.error());
  // Remembered only after the statement succeeds, so a failed creation is tried again at the next
  // insert.
  known_tables().add(std::string(name));
  return {};
}

Result<void> ensure_known_event_table(db::Database& database, const std::string& table) {
  // Two threads may both miss and both issue the definition; IF NOT EXISTS makes the second a
  // no-op.
  if (known_tables().has(table)) return {};
  return EnsureEventTable(database, table);
}

void forget_event_table(const std::string& table) {
  known_tables().forget(table);
}

namespace {
// Top of a per-thread stack of scopes linked through outer_; constructors push and destructors
// pop, so scopes must end in reverse order of creation, as stack objects do.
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
  // Only the innermost scope is consulted: an inner scope without a listing queries the database
  // even when an outer one holds one.
  if (scope != nullptr && scope->tables_) return *scope->tables_;
  auto res = database.GetAllPrepared(kSelectEventTableNames);
  if (!res) return std::unexpected(res.error());
  // The set sorts the lower-cased names and drops duplicates.
  std::set<std::string> names;
  for (const auto& r : *res) {
    std::string name = util::to_lower(toStringShard(r["name"]));
    if (is_event_table_name(name)) names.insert(std::move(name));
  }
  std::vector<std::string> out(names.begin(), names.end());
  // The first listing taken inside a scope is kept there for later calls on this thread.
  if (scope != nullptr) scope->tables_ = out;
  return out;
}

Result<std::vector<std::string>> eventTablesForRange(db::Database& database, int64_t from, int64_t to) {
  auto all = listEventTables(database);
  if (!all) return all;
  if (from <= 0 && to <= 0) return all;
  const std::string lower = from > 0 ? monthKeyFromUnixShard(from) : "197001";
  // Six-digit keys compare as strings in month order; the month of `to` is kept, e.g. `to` at
  // local midnight of 1 April 2024 still keeps zb_events_202404.
  const std::string upper = to > 0 ? monthKeyFromUnixShard(to) : local_month_key(now_unix());
  std::vector<std::string> out;
  for (auto& name : *all) {
    // The legacy table is kept for every range since its name carries no month.
    if (name == kLegacyEventTable) {
      out.push_back(std::move(name));
      continue;
    }
    const std::string_view month = std::string_view(name).substr(name.size() - 6);
    if (month >= lower && month <= upper) out.push_back(std::move(name));
  }
  // The legacy name sorts before every monthly one, so it comes first.
  std::sort(out.begin(), out.end());
  return out;
}

std::string monthKeyFromUnixShard(int64_t ts) {
  return local_month_key(ts);
}

std::string toStringShard(const db::Value& v) {
  return db::toStr(v);
}

int64_t toInt64Shard(const db::Value& v) {
  return db::toInt(v);
}

}  // namespace zb::pipeline
