/*
 * Builds and runs the INSERTs that store event rows in their monthly tables. event_insert builds
 * one single-row statement per table and keeps it. event_insert_sql repeats that statement's
 * VALUES tuple for multi-row inserts. append_event_row_args lays out a row's values in
 * kEventColumns order. InsertEvent joins them for one row, and if the table turns out to be
 * missing it creates the table again and retries once.
 */
#include "pipeline/event_insert.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

#include "pipeline/column_text.h"
#include "pipeline/event_tables_detail.h"
#include "pipeline/local_time.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// The insert of an event row into a table (the name checked first): every column but id, one
// placeholder each. Statements are kept per table, so each month's text is built once.
const std::string& event_insert(const std::string& table) {
  // The cache is shared across calls, so the mutex guards it. The returned reference stays valid
  // after the lock is released because std::map entries never move.
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> cache;
  std::lock_guard lock(mu);
  // try_emplace adds an empty entry only on the table's first use; fresh says its text must still
  // be built.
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

void append_event_row_args(db::Args& args, EventRow row) {
  // The clock is read once, so a row missing both times gets the same value for ts and created_at.
  const int64_t now = now_unix();
  if (row.ts <= 0) row.ts = now;
  if (row.created_at <= 0) row.created_at = now;
  for (const auto& c : kEventColumns) {
    if (c.number != nullptr) args.emplace_back(row.*c.number);
    if (c.text == nullptr) continue;
    std::string& text = row.*c.text;
    // A column with a size limit is sanitized and cut to that many characters; any other text is
    // only sanitized. Valid text is moved out, which is fine because row is a copy.
    if (c.max_chars > 0)
      args.emplace_back(fit_column(text, c.max_chars));
    else
      args.emplace_back(util::utf8_valid(text) ? std::move(text) : util::utf8_sanitize(text));
  }
}

std::string event_insert_sql(std::string_view table, size_t rows) {
  const std::string& one = event_insert(std::string(table));
  if (rows <= 1) return one;
  // The tuple runs from the last "(" to the end, "(?, ..., ?)". With rows 3 it is appended twice,
  // each time after ", ".
  const std::string_view tuple = std::string_view(one).substr(one.rfind('('));
  std::string sql = one;
  sql.reserve(one.size() + (rows - 1) * (tuple.size() + 2));
  for (size_t i = 1; i < rows; ++i) sql.append(", ").append(tuple);
  return sql;
}

Result<void> InsertEvent(db::Database& database, EventRow row) {
  if (row.ts <= 0) row.ts = now_unix();
  const std::string table = EventTableForUnix(row.ts);
  // The name becomes part of the SQL text, so it is checked first.
  if (!is_event_table_name(table)) return fail("invalid event table: " + table);
  if (auto made = ensure_known_event_table(database, table); !made) return made;

  const std::string& sql = event_insert(table);
  db::Args args;
  args.reserve(kEventColumns.size() - 1);
  append_event_row_args(args, std::move(row));
  auto inserted = database.InsertPrepared(sql, args);
  // The retry happens once. A second failure is returned as it is.
  if (!inserted && inserted.error().code == kErrNoSuchEventTable) {
    forget_event_table(table);
    if (auto made = EnsureEventTable(database, table); !made) return made;
    inserted = database.InsertPrepared(sql, args);
  }
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace zb::pipeline
