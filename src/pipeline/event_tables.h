#pragma once
// Raw events live in one table per local calendar month, zb_events_YYYYMM, defined by the
// program itself. An older installation may still have the single table zb_events: it is never
// written, but read with every range while it exists and may be dropped.
//
// Tables are created on demand: the program remembers the tables it has made or seen, creates
// an unknown month's table before its first insert and, when a known table has vanished (error
// 1146), creates it again and retries once.
//
// This header holds the names, the definition, the memory of known tables and their listing;
// the row insert is in event_insert.h, the reads in event_reads.h, the console's list and drop in
// event_table_admin.h, the tables made at start-up in event_table_startup.h.
#include <cstdint>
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
// column list in event_tables_detail.h names the member of every column; a member without a column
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

// Creates the table unless this process made or saw it; after an insert failed with 1146 (the
// table vanished), forget_event_table makes the next call create it again.
Result<void> ensure_known_event_table(db::Database& db, const std::string& table);
void forget_event_table(const std::string& table);
inline constexpr int kErrNoSuchEventTable = 1146;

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

// The event tables by name (lower case, ascending); inside an EventTableListScope, its listing.
Result<std::vector<std::string>> listEventTables(db::Database& db);
// Those holding months of [from, to) (0 or below: open), and the legacy table while it exists.
Result<std::vector<std::string>> eventTablesForRange(db::Database& db, int64_t from, int64_t to);

}  // namespace zb::pipeline
