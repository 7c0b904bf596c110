/*
 * Finds the time zone a site's local days are counted in, either for one site or for a batch of
 * sites, by looking the stored zb_sites.timezone name up in the system's zone database. A null
 * ZonePtr stands for the server's zone.
 */
#include "pipeline/site_zone.h"

#include <fmt/format.h>

#include <string>

#include "db/convert.h"

namespace zb::pipeline {

using namespace fmt::literals;

namespace {

constexpr std::string_view kSelectSiteZone = R"sql(
SELECT timezone FROM zb_sites WHERE id = ?)sql";

// {marks}: one placeholder per site id.
constexpr std::string_view kSelectSiteZones = R"sql(
SELECT id, timezone FROM zb_sites WHERE id IN ({marks}))sql";

}  // namespace

util::ZonePtr site_zone(std::string_view stored_name) {
  return util::system_time_zones().find(stored_name);
}

Result<util::ZonePtr> load_site_zone(db::Database& database, int64_t site_id) {
  auto v = database.GetOnePrepared(kSelectSiteZone, {site_id});
  if (!v) return fail_wrap("site time zone", v.error());
  // A missing row and a NULL column both give the null zone rather than an error. Only a failed
  // read is reported as an error.
  if (!v->has_value() || db::is_null(**v)) return util::ZonePtr();
  return site_zone(db::toStr(**v));
}

Result<std::map<int64_t, util::ZonePtr>> load_site_zones(db::Database& database,
                                                         const std::vector<int64_t>& site_ids) {
  std::map<int64_t, util::ZonePtr> out;
  if (site_ids.empty()) return out;
  std::string marks;
  db::Args args;
  for (int64_t id : site_ids) {
    // Builds one placeholder per id, comma-separated. For example, ids {4, 9, 9} give "?, ?, ?". A
    // repeated id still yields a single map entry.
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = database.GetAllPrepared(fmt::format(kSelectSiteZones, "marks"_a = marks), args);
  if (!rows) return fail_wrap("site time zones", rows.error());
  for (const auto& r : *rows) {
    // Rows whose name matches no zone are left out, so callers read a missing key as the server's
    // zone.
    if (util::ZonePtr zone = site_zone(db::toStr(r["timezone"]))) out[db::toInt64(r["id"])] = zone;
  }
  return out;
}

}  // namespace zb::pipeline
