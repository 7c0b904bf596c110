#pragma once
// What every report query of one request works on: the database, the site, the day range both
// as days (the roll-ups key days as YYYY-MM-DD) and as its window [start, end) of Unix seconds
// (raw events and sessions), the bot switch, and the moment the roll-up's reach is judged at.
#include <cstdint>
#include <memory>
#include <string>

#include "db/database.h"
#include "pipeline/rollup_state.h"
#include "util/time_zone.h"

namespace zb::reports {

struct ReportScope {
  db::Database* db = nullptr;
  int64_t site_id = 0;
  std::string from;  // first day YYYY-MM-DD
  std::string to;    // last day, inclusive
  int64_t start = 0;
  int64_t end = 0;
  bool exclude_bots = true;
  util::ZonePtr zone;  // the site's days (nullptr: the server's zone)
  int64_t now = 0;     // 0: the clock
  // The roll-up's reach for the site, read once by the first ranking that needs it
  // (reports/range_ranking.h).
  mutable std::shared_ptr<const pipeline::RollupCoverage> coverage;

  // Queries run only for a site.
  bool has_site() const { return db && site_id > 0; }
};

// The scope of a day range (days that came through the clamping of the day range).
ReportScope report_scope(db::Database* db, int64_t site_id, const std::string& from, const std::string& to,
                         bool exclude_bots, util::ZonePtr zone = nullptr, int64_t now = 0);

}  // namespace zb::reports
