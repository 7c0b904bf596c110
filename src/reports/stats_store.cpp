/*
 * Reads the roll-up tables for the reports; every function runs prepared statements and returns
 * rows or a small set. Daily queries take inclusive day texts plus the bots flag, while hourly
 * rows take a half-open Unix window. Dimension lookups come in three shapes: whole rows in key
 * order, the top rows by pv, and rows for given keys. The keyed shape goes through rows_of_keys,
 * which splits the keys into padded IN lists of fixed lengths. period_marks and dim_days return
 * sets that callers can use to decide which stored rows to read.
 */
#include "reports/stats_store.h"

#include <algorithm>

#include "db/convert.h"
#include "reports/report_sql.h"
#include "util/sql_text.h"

namespace zb::reports {

namespace {

// The weighted sums let a caller form session-weighted averages. For example, days of 100 sessions
// at bounce_rate 0.5 and 300 at 0.1 give 50 + 30 = 80, and 80 / 400 is 0.2.
constexpr std::string_view kDailyTotals = R"sql(
SELECT COALESCE(SUM(pv), 0) AS pv, COALESCE(SUM(uv), 0) AS uv, COALESCE(SUM(ip), 0) AS ip,
       COALESCE(SUM(sessions), 0) AS sessions, COALESCE(SUM(new_visitors), 0) AS new_visitors,
       COALESCE(SUM(returning_visitors), 0) AS returning_visitors,
       COALESCE(SUM(bounce_rate * sessions), 0) AS bounce_weighted,
       COALESCE(SUM(avg_duration * sessions), 0) AS duration_weighted
FROM zb_stats_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND bots_excluded = ?)sql";

constexpr std::string_view kDailyRows = R"sql(
SELECT day, pv, uv, ip, sessions FROM zb_stats_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND bots_excluded = ?
ORDER BY day)sql";

constexpr std::string_view kDailyFigureRows = R"sql(
SELECT day, pv, uv, ip, sessions, new_visitors, returning_visitors, bounce_rate, avg_duration
FROM zb_stats_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND bots_excluded = ?
ORDER BY day)sql";

// Unlike the daily texts, this window is half-open on hour_ts.
constexpr std::string_view kHourlyRows = R"sql(
SELECT hour_ts, pv, uv_approx, ip_approx, sessions FROM zb_stats_hourly
WHERE site_id = ? AND hour_ts >= ? AND hour_ts < ? AND bots_excluded = ?
ORDER BY hour_ts)sql";

constexpr std::string_view kDailyRow = R"sql(
SELECT pv, uv FROM zb_stats_daily WHERE site_id = ? AND day = ? AND bots_excluded = ?)sql";

// The order is that of idx_site_type_day (site_id, dim_type, day, dim_key, pv, uv), which holds
// every column read. Grouping the keys here would put the rows through a temporary table of
// 500-character keys, several times dearer than the read itself.
constexpr std::string_view kDimDayRows = R"sql(
SELECT day, dim_key, pv, uv FROM zb_stats_dim_daily
WHERE site_id = ? AND dim_type = ? AND day >= ? AND day <= ?
ORDER BY day, dim_key
LIMIT ?)sql";

// One day's most viewed rows, read from idx_site_type_day_pv backwards: no sort.
constexpr std::string_view kDimDayTop = R"sql(
SELECT dim_key, pv, uv FROM zb_stats_dim_daily
WHERE site_id = ? AND dim_type = ? AND day = ?
ORDER BY pv DESC
LIMIT ?)sql";

// {keys} is a list of placeholders.
constexpr util::SqlText<"keys"> kDimDayKeys = R"sql(
SELECT dim_key, pv, uv FROM zb_stats_dim_daily
WHERE site_id = ? AND dim_type = ? AND day = ? AND dim_key IN ({keys}))sql";

// A period's mark is its row of the dimension type '*' whose key names the type it vouches for.
constexpr std::string_view kPeriodMarks = R"sql(
SELECT period, start_day FROM zb_stats_dim_period
WHERE site_id = ? AND dim_type = '*' AND period IN ('w', 'm') AND start_day >= ? AND start_day <= ?
  AND dim_key = ?)sql";

// The trailing ? caps the row count; the caller's max_rows is cast to int64 for binding.
constexpr std::string_view kPeriodRows = R"sql(
SELECT dim_key, pv, uv FROM zb_stats_dim_period
WHERE site_id = ? AND dim_type = ? AND period = ? AND start_day = ?
ORDER BY dim_key
LIMIT ?)sql";

// Read from idx_site_type_period_pv backwards: no sort.
constexpr std::string_view kPeriodTop = R"sql(
SELECT dim_key, pv, uv FROM zb_stats_dim_period
WHERE site_id = ? AND dim_type = ? AND period = ? AND start_day = ?
ORDER BY pv DESC
LIMIT ?)sql";

constexpr util::SqlText<"keys"> kPeriodKeys = R"sql(
SELECT dim_key, pv, uv FROM zb_stats_dim_period
WHERE site_id = ? AND dim_type = ? AND period = ? AND start_day = ? AND dim_key IN ({keys}))sql";

// Keys are looked up in lists of a few fixed lengths (the last key repeated), so that a connection
// prepares few texts.
constexpr size_t kKeyListLengths[] = {1, 4, 16, 64, 256};

// The rows of the keys, list by list: head are the arguments before the list.
Result<db::Rows> rows_of_keys(db::Database& database, const util::SqlText<"keys">& sql, const db::Args& head,
                              const std::vector<std::string>& keys) {
  // Rows of all batches are appended in batch order. An empty keys vector runs no query and
  // returns no rows.
  db::Rows out;
  for (size_t at = 0; at < keys.size();) {
    const size_t rest = keys.size() - at;
    // When no listed length covers the remaining keys, the largest (256) is used, and the loop
    // goes round again for the rest.
    size_t length = kKeyListLengths[std::size(kKeyListLengths) - 1];
    // This takes the smallest length at or above the remaining count. With 300 keys, the first
    // pass takes 256; the next 44 get a list of 64 with the last key repeated 20 times.
    for (size_t l : kKeyListLengths) {
      if (l >= rest) {
        length = l;
        break;
      }
    }
    const size_t taken = std::min(rest, length);
    db::Args args = head;
    // Positions past the real keys repeat keys[at + taken - 1]. IN matches a row once however
    // often its key is listed, so the padding adds no rows.
    for (size_t i = 0; i < length; ++i) args.emplace_back(keys[at + std::min(i, taken - 1)]);
    std::string marks = "?";
    // This builds "?" followed by ", ?" once for each further place, so the list's length equals
    // the number of bound keys.
    for (size_t i = 1; i < length; ++i) marks += ", ?";
    auto rows = database.GetAllPrepared(sql.place(marks), args);
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) out.push_back(std::move(r));
    // at advances by the real keys only, never by the padding.
    at += taken;
  }
  return out;
}

// The period letter is bound as a one-character string, because the column compares against text
// such as 'w' and 'm'.
std::string period_text(char period) {
  return std::string(1, period);
}

// The CAST makes day come back as text, so it compares with the YYYY-MM-DD strings callers hold.
// DISTINCT collapses the many keys of one day into a single row.
constexpr std::string_view kDimDays = R"sql(
SELECT DISTINCT CAST(day AS CHAR) AS day FROM zb_stats_dim_daily
WHERE site_id = ? AND dim_type = ? AND day >= ? AND day <= ?)sql";

}  // namespace

Result<db::Row> daily_totals(db::Database& database, int64_t site_id, const std::string& from,
                             const std::string& to, bool bots_excluded) {
  // Arguments are bound in the order site, from, to, flag, the same order as the ? in the text.
  auto row = database.GetRowPrepared(kDailyTotals, {site_id, from, to, bots_flag(bots_excluded)});
  if (!row) return std::unexpected(row.error());
  // An aggregate row exists even over no days. value_or still yields an empty Row if none came
  // back.
  return row->value_or(db::Row{});
}

Result<db::Rows> daily_rows(db::Database& database, int64_t site_id, const std::string& from,
                            const std::string& to, bool bots_excluded) {
  return database.GetAllPrepared(kDailyRows, {site_id, from, to, bots_flag(bots_excluded)});
}

Result<db::Rows> daily_figure_rows(db::Database& database, int64_t site_id, const std::string& from,
                                   const std::string& to, bool bots_excluded) {
  return database.GetAllPrepared(kDailyFigureRows, {site_id, from, to, bots_flag(bots_excluded)});
}

Result<db::Rows> hourly_rows(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                             bool bots_excluded) {
  return database.GetAllPrepared(kHourlyRows, {site_id, start, end, bots_flag(bots_excluded)});
}

Result<std::optional<db::Row>> daily_row(db::Database& database, int64_t site_id, const std::string& day,
                                         bool bots_excluded) {
  return database.GetRowPrepared(kDailyRow, {site_id, day, bots_flag(bots_excluded)});
}

Result<db::Rows> dim_day_rows(db::Database& database, int64_t site_id, const std::string& from,
                              const std::string& to, const std::string& type, size_t max_rows) {
  // The cast turns size_t into the int64 the binding takes for LIMIT.
  return database.GetAllPrepared(kDimDayRows, {site_id, type, from, to, static_cast<int64_t>(max_rows)});
}

Result<db::Rows> dim_day_top(db::Database& database, int64_t site_id, const std::string& day,
                             const std::string& type, int64_t limit) {
  return database.GetAllPrepared(kDimDayTop, {site_id, type, day, limit});
}

Result<db::Rows> dim_day_keys(db::Database& database, int64_t site_id, const std::string& day,
                              const std::string& type, const std::vector<std::string>& keys) {
  return rows_of_keys(database, kDimDayKeys, {site_id, type, day}, keys);
}

Result<std::set<std::pair<char, std::string>>> period_marks(db::Database& database, int64_t site_id,
                                                            const std::string& type, const std::string& from,
                                                            const std::string& to) {
  // type is bound last because it fills dim_key = ?. dim_type itself is fixed to '*' in the text.
  auto rows = database.GetAllPrepared(kPeriodMarks, {site_id, from, to, type});
  if (!rows) return std::unexpected(rows.error());
  std::set<std::pair<char, std::string>> out;
  for (const auto& r : *rows) {
    const std::string period = db::toStr(r["period"]);
    // A period text not exactly one character long is dropped, so each entry holds a single letter
    // and a start day.
    if (period.size() == 1) out.emplace(period[0], db::toStr(r["start_day"]));
  }
  return out;
}

Result<db::Rows> period_rows(db::Database& database, int64_t site_id, const std::string& type, char period,
                             const std::string& start_day, size_t max_rows) {
  return database.GetAllPrepared(
      kPeriodRows, {site_id, type, period_text(period), start_day, static_cast<int64_t>(max_rows)});
}

Result<db::Rows> period_top(db::Database& database, int64_t site_id, const std::string& type, char period,
                            const std::string& start_day, int64_t limit) {
  return database.GetAllPrepared(kPeriodTop, {site_id, type, period_text(period), start_day, limit});
}

Result<db::Rows> period_keys(db::Database& database, int64_t site_id, const std::string& type, char period,
                             const std::string& start_day, const std::vector<std::string>& keys) {
  // The head holds the four arguments before the IN list, in the text's order.
  return rows_of_keys(database, kPeriodKeys, {site_id, type, period_text(period), start_day}, keys);
}

Result<std::set<std::string>> dim_days(db::Database& database, int64_t site_id, const std::string& type,
                                       const std::string& from, const std::string& to) {
  auto rows = database.GetAllPrepared(kDimDays, {site_id, type, from, to});
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> days;
  // The set keeps the days sorted as text and without duplicates.
  for (const auto& r : *rows) days.insert(db::toStr(r["day"]));
  return days;
}

}  // namespace zb::reports
