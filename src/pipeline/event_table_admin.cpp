/*
 * Serves the admin console's view of the event tables. ListEventTableMeta reads sizes and row
 * estimates from information_schema, then queries each table for its time range and exact count,
 * labels it and sorts it. DropEventTables checks every requested name before dropping those found
 * in the live table listing, and makes the memory of known tables forget each table it drops. Both
 * use the naming and quoting helpers of event_tables.cpp.
 */
#include "pipeline/event_table_admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/i18n.h"
#include "pipeline/event_tables.h"
#include "pipeline/event_tables_detail.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// The REGEXP picks the names is_event_table_name accepts, but each row is still lower-cased and
// rechecked, and the final order comes from the sort below, not this ORDER BY.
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

}  // namespace

Result<bool> eventTableExists(db::Database& database, std::string_view name) {
  auto v = database.GetOnePrepared(kCountTablesNamed, {std::string(name)});
  if (!v) return std::unexpected(v.error());
  // An empty result reads as false, as does a count of zero.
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
  // A positive exact count replaces the information_schema estimate; on an empty table the
  // estimate stays, which is why RowCount is exact only when above 0.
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
    // Only the current month's table is held back; the legacy table may be dropped.
    m.CanDrop = !m.IsCurrentMonth;
    m.DataSizeLabel = formatBytesShard(m.DataSize);
    if (m.IsLegacy) {
      m.MonthKey = "legacy";
      m.MonthLabel = "旧版单表（zb_events）";
    } else {
      // The name passed the monthly pattern, so its last six characters are the month key, e.g.
      // zb_events_202403 gives 202403.
      m.MonthKey = m.TableName.substr(m.TableName.size() - 6);
      m.MonthLabel = formatMonthLabelShard(m.MonthKey);
    }
    out.push_back(std::move(m));
  }
  // Runs MIN/MAX/COUNT over each table in turn; the first failure discards the whole listing.
  for (auto& m : out) {
    if (auto filled = fillEventTableTimeRange(database, m); !filled) return std::unexpected(filled.error());
  }
  // Non-legacy tables come before the legacy one; the monthly suffix has fixed width, so
  // descending name order is newest month first.
  std::sort(out.begin(), out.end(), [](const EventTableMeta& a, const EventTableMeta& b) {
    if (a.IsLegacy != b.IsLegacy) return b.IsLegacy;
    return a.TableName > b.TableName;
  });
  return out;
}

namespace {

// A refused name as the refusal shows it: a valid one is at most 16 characters, so a longer
// text is cut (at a character boundary) instead of being carried whole into a reply.
std::string shown_name(std::string_view name) {
  constexpr size_t kShownBytes = 64;
  std::string_view cut = util::utf8_cut_bytes(name, kShownBytes);
  // E.g. a 100-byte name shows as at most its first 64 bytes, ending on a whole character, plus an
  // ellipsis; a name of 64 bytes or fewer shows whole.
  return cut.size() < name.size() ? std::string(cut) + "…" : std::string(cut);
}

}  // namespace

DropEventTablesResult DropEventTables(db::Database& database, const std::vector<std::string>& names) {
  DropEventTablesResult out;
  // Every name is checked before anything is dropped.
  const std::string current = EventTableForUnix(0);
  std::vector<std::string> asked;
  for (const auto& raw : names) {
    std::string name = util::to_lower(util::trim_view(raw));
    if (name.empty()) continue;
    if (name == current) {
      out.status = fail(core::Tf("admin.tables.err_current", shown_name(name)));
      return out;
    }
    if (!is_event_table_name(name)) {
      out.status = fail(core::Tf("admin.tables.err_name", shown_name(name)));
      return out;
    }
    // Names that match after trimming and lower-casing collapse, so " ZB_EVENTS_202401" and
    // "zb_events_202401" drop one table once.
    if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.push_back(std::move(name));
  }
  // What is dropped comes from the database's own list of event tables: a name that is not
  // there is passed over.
  auto listed = listEventTables(database);
  if (!listed) {
    out.status = std::unexpected(listed.error());
    return out;
  }
  for (const auto& table : *listed) {
    // Because the loop follows the live listing, a named table that does not exist is skipped with
    // no error and no count.
    if (table == current || std::find(asked.begin(), asked.end(), table) == asked.end()) continue;
    auto dropped = database.raw_pool().exec_text("DROP TABLE " + quoted(table));
    // Forgotten whether or not DROP succeeded, so a later insert under that name issues the
    // definition again rather than trusting the memory.
    forget_event_table(table);
    if (!dropped) {
      out.status = std::unexpected(dropped.error());
      return out;
    }
    ++out.dropped;
  }
  return out;
}

std::string formatMonthLabelShard(std::string_view key) {
  // Anything but six digits comes back unchanged, e.g. "legacy"; "202403" gives "2024 年 3 月", the
  // month's leading zero stripped.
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
  // Divides until below 1024 or the last unit: 1536 gives "1.5 KB", 5000000 gives "4.8 MB", and
  // past that the TB figure just grows.
  while (v >= 1024.0 && unit + 1 < units.size()) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, units[unit]);
}

}  // namespace zb::pipeline
