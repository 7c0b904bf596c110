#pragma once
// How far the roll-up of each site is complete, for the reports and for the worker. Per site,
// zb_rollup_sites holds closed_before: every day before it has been counted whole by the worker
// after the day had ended (its daily, hourly and dimension rows hold every event stored before
// that count), and rolled_at, the time of the site's last roll-up. A day before closed_before
// that receives an event afterwards (a late event, stored for a past day) is marked in
// zb_rollup_recount; the next pass counts it again. Reports read the stored rows of the closed,
// unmarked days and count only the other days from the raw events. Today is read from the stored
// rows too while the roll-up is current: when the site's last roll-up counted it within the last
// kRollupCurrentFor seconds (each pass rewrites today's hourly, daily and dimension rows whole),
// so a healthy worker leaves the reports no raw event to read, and today's figures trail the
// traffic by at most that long; a roll-up older than that, or stamped later than now (clocks of
// two instances apart), leaves today to the raw events.
//
// Days are the local calendar days the roll-up uses, as text YYYY-MM-DD. Both tables are made at
// need (a server whose migrations are pending), and a report finds nothing closed without them.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/time_zone.h"

namespace zb::pipeline {

// How recent a site's last roll-up must be for its rows to stand for today (some passes over
// many busy sites take a few minutes).
inline constexpr int64_t kRollupCurrentFor = 600;

// The roll-up's reach for one site, as the reports read it.
struct RollupCoverage {
  std::string closed_before;     // empty: nothing closed
  std::set<std::string> marked;  // closed days to be counted again
  std::string current_day;       // today while the roll-up is current, else empty
  std::string after_current;     // the day after it
  // Whether the stored rows of the day hold its whole count (today: its count so far).
  bool covers(const std::string& day) const {
    if (marked.contains(day)) return false;
    return (!closed_before.empty() && day < closed_before) || (!current_day.empty() && day == current_day);
  }
};
// The coverage at `now`, today being the local day of now in the site's zone (nullptr: the
// server's).
Result<RollupCoverage> load_rollup_coverage(db::Database& db, int64_t site_id, int64_t now,
                                            const util::TimeZone* zone);

// One site's bookkeeping as the worker reads it.
struct RollupSiteState {
  std::string closed_before;             // empty: never rolled up
  int64_t rolled_at = 0;                 // 0: never
  std::map<std::string, int64_t> marks;  // marked day -> its mark count (changes on every mark)
};
Result<RollupSiteState> load_rollup_site_state(db::Database& db, int64_t site_id);
// After a site's roll-up: its new closed_before and rolled_at; the marks that were counted go,
// unless they were marked again meanwhile (their count changed).
Result<void> record_rollup(db::Database& db, int64_t site_id, const std::string& closed_before,
                           int64_t rolled_at, const std::map<std::string, int64_t>& counted_marks);

// Sites with marked days, and sites whose closed days end before `closed_before` (the worker's
// list of sites to visit beside the active ones).
Result<std::vector<int64_t>> sites_behind(db::Database& db, const std::string& closed_before);
// When each site was last rolled up (sites without a roll-up are missing).
Result<std::map<int64_t, int64_t>> rolled_at_of_sites(db::Database& db);

// The days of stored events that lie before their site's today (late events): marked inside the
// transaction that stores them, in one statement. (site, day) pairs; nothing to do when empty.
Result<void> mark_late_days(db::Tx& tx, const std::set<std::pair<int64_t, std::string>>& days);
// Makes both tables when they are missing (once per process that found them).
Result<void> ensure_rollup_state_tables(db::Database& db);

}  // namespace zb::pipeline
