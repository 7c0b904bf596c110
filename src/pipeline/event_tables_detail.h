#pragma once
// The inner pieces of the event tables, shared by the files of this folder that define, write,
// read and list them, and exposed for tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/value.h"
#include "pipeline/event_table_admin.h"
#include "pipeline/event_tables.h"
#include "util/error.h"

namespace zb::pipeline {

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
inline constexpr std::array<EventColumn, 23> kEventColumns = {{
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
consteval bool every_event_row_member_has_a_column() {
  size_t bytes = 0;
  for (const auto& c : kEventColumns) {
    if (c.text != nullptr) bytes += sizeof(std::string);
    if (c.number != nullptr) bytes += sizeof(int64_t);
  }
  return bytes == sizeof(EventRow);
}
static_assert(every_event_row_member_has_a_column(), "an EventRow member has no event-table column");

inline bool is_event_column(std::string_view c) {
  for (const auto& e : kEventColumns) {
    if (e.name == c) return true;
  }
  return false;
}

// A checked table or column name between backticks.
std::string quoted(std::string_view name);
// Names between backticks, joined by ", ".
std::string join_quoted(const std::vector<std::string>& cols);

Result<bool> eventTableExists(db::Database& db, std::string_view name);
Result<void> fillEventTableTimeRange(db::Database& db, EventTableMeta& meta);
std::string monthKeyFromUnixShard(int64_t ts);
std::string formatMonthLabelShard(std::string_view key);
std::string formatBytesShard(int64_t n);
// The row-value readers of this folder: the shared converters db::toStr and db::toInt, so a value
// reads the same here as everywhere else.
std::string toStringShard(const db::Value& v);
int64_t toInt64Shard(const db::Value& v);

}  // namespace zb::pipeline
