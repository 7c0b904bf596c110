/*
 * Keeps each site's roll-up progress in two tables created on demand. zb_rollup_sites holds the
 * day before which the site's days are closed and when it was last rolled up. zb_rollup_recount
 * counts marks on days that got late events. mark_late_days raises those marks inside the writer's
 * transaction; a roll-up loads the state, counts, then record_rollup stores its progress and
 * clears only the marks it read. Readers treat a missing table as empty state, so they work before
 * the tables exist.
 */
#include "pipeline/rollup_state.h"

#include <fmt/format.h>

#include <atomic>

#include "db/convert.h"
#include "pipeline/local_time.h"
#include "pipeline/multi_row.h"

namespace zb::pipeline {

namespace {

// MySQL's error code for a table that does not exist; readers turn it into empty results instead
// of a failure.
constexpr int kErrNoSuchTable = 1146;

constexpr std::string_view kCreateRollupSites = R"sql(
CREATE TABLE IF NOT EXISTS `zb_rollup_sites` (
  `site_id` INT UNSIGNED NOT NULL,
  `closed_before` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `rolled_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`site_id`),
  KEY `idx_closed_before` (`closed_before`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)sql";

constexpr std::string_view kCreateRollupRecount = R"sql(
CREATE TABLE IF NOT EXISTS `zb_rollup_recount` (
  `site_id` INT UNSIGNED NOT NULL,
  `day` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `marks` BIGINT NOT NULL DEFAULT 1,
  PRIMARY KEY (`site_id`, `day`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)sql";

constexpr std::string_view kSiteState = R"sql(
SELECT closed_before, rolled_at FROM zb_rollup_sites WHERE site_id = ?)sql";

constexpr std::string_view kSiteMarks = R"sql(
SELECT day, marks FROM zb_rollup_recount WHERE site_id = ? ORDER BY day)sql";

constexpr std::string_view kRecordSite = R"sql(
INSERT INTO zb_rollup_sites (site_id, closed_before, rolled_at) VALUES (?, ?, ?)
ON DUPLICATE KEY UPDATE closed_before = VALUES(closed_before), rolled_at = VALUES(rolled_at))sql";

constexpr std::string_view kClearMark = R"sql(
DELETE FROM zb_rollup_recount WHERE site_id = ? AND day = ? AND marks = ?)sql";

// closed_before is ascii_bin text in YYYY-MM-DD form, so the string comparison is chronological.
// The default '' sorts below any day, so a site that was never closed is behind. UNION also drops
// a site that both halves list.
constexpr std::string_view kSitesBehind = R"sql(
SELECT site_id FROM zb_rollup_recount GROUP BY site_id
UNION SELECT site_id FROM zb_rollup_sites WHERE closed_before < ?)sql";

constexpr std::string_view kRolledAt = R"sql(
SELECT site_id, rolled_at FROM zb_rollup_sites)sql";

// A day that is already marked has its marks raised by one instead of getting a second row. A
// roll-up that read marks 2 therefore no longer matches once a third mark arrives.
constexpr RowsInsert kMarkDays = {
    .head = "INSERT INTO zb_rollup_recount (site_id, day, marks) VALUES ",
    .tuple = "(?, ?, 1)",
    .tail = " ON DUPLICATE KEY UPDATE marks = marks + 1",
    .width = 2,
};

bool missing_table(const Error& e) {
  return e.code == kErrNoSuchTable;
}

}  // namespace

Result<void> ensure_rollup_state_tables(db::Database& database) {
  // Set only after both statements succeed, so a failed creation is tried again at the next call.
  // Two threads may both run the statements before it is set; IF NOT EXISTS makes the second run
  // do nothing.
  static std::atomic<bool> made{false};
  if (made.load()) return {};
  for (std::string_view sql : {kCreateRollupSites, kCreateRollupRecount}) {
    if (auto done = database.raw_pool().exec_text(sql); !done)
      return fail_wrap("create roll-up state tables", done.error());
  }
  made = true;
  return {};
}

Result<RollupCoverage> load_rollup_coverage(db::Database& database, int64_t site_id, int64_t now,
                                            const util::TimeZone* zone) {
  auto state = load_rollup_site_state(database, site_id);
  if (!state) return std::unexpected(state.error());
  RollupCoverage c;
  c.closed_before = std::move(state->closed_before);
  for (auto& [day, _] : state->marks) c.marked.insert(day);
  const std::string today = local_day_text(zone, now);
  // Today is current only when the last roll-up is not in the future, is at most kRollupCurrentFor
  // old and falls on today's local date. For example, a roll-up at 23:59 seen at 00:01 falls on
  // the previous date, so current_day stays empty.
  if (state->rolled_at > 0 && state->rolled_at <= now && now - state->rolled_at <= kRollupCurrentFor &&
      local_day_text(zone, state->rolled_at) == today) {
    c.current_day = today;
    c.after_current = local_day_text(zone, add_local_days(zone, local_midnight(zone, now), 1));
  }
  return c;
}

Result<RollupSiteState> load_rollup_site_state(db::Database& database, int64_t site_id) {
  RollupSiteState s;
  auto row = database.GetRowPrepared(kSiteState, {site_id});
  // With no state table yet the site has empty closed_before, rolled_at 0 and no marks.
  if (!row && missing_table(row.error())) return s;
  if (!row) return fail_wrap("roll-up state", row.error());
  if (row->has_value()) {
    s.closed_before = db::toStr((**row)["closed_before"]);
    s.rolled_at = db::toInt64((**row)["rolled_at"]);
  }
  auto marks = database.GetAllPrepared(kSiteMarks, {site_id});
  // Without the recount table, the site row read above is kept and the site has no marks.
  if (!marks && missing_table(marks.error())) return s;
  if (!marks) return fail_wrap("roll-up marks", marks.error());
  for (const auto& r : *marks) s.marks[db::toStr(r["day"])] = db::toInt64(r["marks"]);
  return s;
}

Result<void> record_rollup(db::Database& database, int64_t site_id, const std::string& closed_before,
                           int64_t rolled_at, const std::map<std::string, int64_t>& counted_marks) {
  auto done = database.UpdatePrepared(kRecordSite, {site_id, closed_before, rolled_at});
  // This writer is the one that creates the tables on demand; it then retries the upsert once.
  if (!done && missing_table(done.error())) {
    if (auto made = ensure_rollup_state_tables(database); !made) return made;
    done = database.UpdatePrepared(kRecordSite, {site_id, closed_before, rolled_at});
  }
  if (!done) return fail_wrap("record roll-up", done.error());
  // A mark is deleted only while its count still equals what the roll-up read. A day marked again
  // meanwhile keeps its row and is counted at a later pass. If a deletion fails, the site row
  // above is already written.
  for (const auto& [day, marks] : counted_marks) {
    if (auto cleared = database.DeletePrepared(kClearMark, {site_id, day, marks}); !cleared)
      return fail_wrap("clear roll-up mark", cleared.error());
  }
  return {};
}

Result<std::vector<int64_t>> sites_behind(db::Database& database, const std::string& closed_before) {
  auto rows = database.GetAllPrepared(kSitesBehind, {closed_before});
  if (!rows && missing_table(rows.error())) return std::vector<int64_t>{};
  if (!rows) return fail_wrap("sites behind", rows.error());
  std::vector<int64_t> out;
  for (const auto& r : *rows) out.push_back(db::toInt64(r["site_id"]));
  return out;
}

Result<std::map<int64_t, int64_t>> rolled_at_of_sites(db::Database& database) {
  auto rows = database.GetAllPrepared(kRolledAt);
  if (!rows && missing_table(rows.error())) return std::map<int64_t, int64_t>{};
  if (!rows) return fail_wrap("roll-up times", rows.error());
  std::map<int64_t, int64_t> out;
  for (const auto& r : *rows) out[db::toInt64(r["site_id"])] = db::toInt64(r["rolled_at"]);
  return out;
}

Result<void> mark_late_days(db::Tx& tx, const std::set<std::pair<int64_t, std::string>>& days) {
  if (days.empty()) return {};
  db::Args args;
  // The arguments are flat (site, day) pairs, matching width 2. The set has no duplicate pairs, so
  // each day gains one mark per call.
  for (const auto& [site, day] : days) args.insert(args.end(), {site, day});
  return exec_rows_insert(tx, kMarkDays, args);
}

}  // namespace zb::pipeline
