#pragma once
// The time zone a site's days and hours are counted in (zb_sites.timezone): the roll-up's days
// and hours, the reports' days, "today". A site whose stored name is not a valid zone of the
// system's zone database (util/time_zone.h) keeps the server's zone: nullptr, which the zone
// overloads of pipeline/local_time.h read as the server's.
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "util/error.h"
#include "util/time_zone.h"

namespace zb::pipeline {

// The zone of a stored name (nullptr: the server's).
util::ZonePtr site_zone(std::string_view stored_name);
// The zone of one site (nullptr: the server's, also for a missing site); an error when the site
// row cannot be read.
Result<util::ZonePtr> load_site_zone(db::Database& db, int64_t site_id);
// The zones of several sites at once (sites without a row or a valid zone are missing).
Result<std::map<int64_t, util::ZonePtr>> load_site_zones(db::Database& db,
                                                         const std::vector<int64_t>& site_ids);

}  // namespace zb::pipeline
