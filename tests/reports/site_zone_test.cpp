// Days and hours in the site's own time zone while the server's is another: events just before
// and after the site's midnight land on the site's days in the live counts, in the roll-up's
// rows and in what the dashboard shows; realtime's "today" starts at the site's midnight; a site
// whose stored zone is not valid keeps the server's days.
#include "pipeline/site_zone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "pipeline/rollup/aggregator.h"
#include "pipeline/rollup_state.h"
#include "reports/range_stats.h"
#include "reports/report_data.h"
#include "reports/report_scope.h"
#include "reports_fixture.h"

namespace zb::reports {
namespace {

using reports_testing::Ev;
using reports_testing::Sess;

int64_t utc(const std::string& iso) {
  std::tm tm{};
  EXPECT_NE(strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << iso;
  return static_cast<int64_t>(timegm(&tm));
}

class SiteZoneTest : public reports_testing::ReportsTest {
 protected:
  test::ScopedTimeZone server_zone_{"Asia/Shanghai"};
};

struct ZoneCase {
  const char* zone;      // stored as the site's timezone
  const char* midnight;  // the instant 2024-05-02 begins in the days the site is counted in
  bool own_days;         // the site's own zone counts (else the server's)
};

const ZoneCase kCases[] = {
    {"Europe/Berlin", "2024-05-01T22:00:00Z", true},
    {"America/Los_Angeles", "2024-05-02T07:00:00Z", true},
    {"Mars/Olympus", "2024-05-01T16:00:00Z", false},
    {"../etc/passwd", "2024-05-01T16:00:00Z", false},
};

std::vector<std::string> days_shown(const std::vector<DailyTrendRow>& rows) {
  std::vector<std::string> out;
  for (const auto& d : rows)
    out.push_back(d.day + " pv=" + std::to_string(d.pv) + " ip=" + std::to_string(d.ip));
  return out;
}

std::vector<std::string> hours_shown(const std::vector<HourlyTrendRow>& rows) {
  std::vector<std::string> out;
  for (const auto& h : rows)
    out.push_back(std::to_string(h.hour_ts) + " " + h.hour + " pv=" + std::to_string(h.pv));
  return out;
}

TEST_F(SiteZoneTest, DaysHoursAndTodayAreTheSitesAcrossItsMidnight) {
  struct Site {
    const ZoneCase* c;
    int64_t id;
    int64_t midnight;
  };
  std::vector<Site> sites;
  for (const ZoneCase& c : kCases) {
    const int64_t id = add_site(alice, std::string("zone-") + std::to_string(sites.size()));
    exec_args("UPDATE zb_sites SET timezone = ? WHERE id = ?", {std::string(c.zone), id});
    const int64_t midnight = utc(c.midnight);
    // Ten minutes before the site's midnight and ten minutes after.
    event({.site = id, .ts = midnight - 600, .vid = "a", .sid = "sa"});
    event({.site = id, .ts = midnight + 600, .vid = "b", .sid = "sb"});
    session({.site = id, .sid = "sa", .started = midnight - 600, .vid = "a", .ip_hash = "ha"});
    session({.site = id, .sid = "sb", .started = midnight + 600, .vid = "b", .ip_hash = "hb"});
    sites.push_back({&c, id, midnight});
  }

  const std::vector<std::string> want_days = {"2024-05-01 pv=1 ip=1", "2024-05-02 pv=1 ip=1"};
  auto check_reports = [&](const Site& s, const std::string& when) {
    SCOPED_TRACE(std::string(s.c->zone) + ", " + when);
    const util::ZonePtr zone = pipeline::site_zone(s.c->zone);
    ASSERT_EQ(zone != nullptr, s.c->own_days);
    EXPECT_EQ(days_shown(loadDailyTrend(db.get(), s.id, "2024-04-30", "2024-05-02", true, zone.get())),
              want_days);
    const int64_t hour_before = (s.midnight - 600) / 3600 * 3600,
                  hour_after = (s.midnight + 600) / 3600 * 3600;
    EXPECT_EQ(hours_shown(loadHourlyTrend(db.get(), s.id, "2024-05-01", true, zone.get())),
              std::vector<std::string>{std::to_string(hour_before) + " 23:00 pv=1"});
    EXPECT_EQ(hours_shown(loadHourlyTrend(db.get(), s.id, "2024-05-02", true, zone.get())),
              std::vector<std::string>{std::to_string(hour_after) + " 00:00 pv=1"});
    EXPECT_EQ(resolveDashboardKPI(db.get(), s.id, "2024-05-02", "2024-05-02", true, zone.get()).pv, 1);
    EXPECT_EQ(resolveDashboardKPI(db.get(), s.id, "2024-05-01", "2024-05-02", true, zone.get()).pv, 2);
    // The sessions list gives their starts as the site's wall time.
    auto starts = [&](const std::string& from, const std::string& to) {
      DataMap data;
      sessions_data(data, report_scope(db.get(), s.id, from, to, true, zone), from != to);
      std::vector<std::string> out;
      for (const auto& row : data["Sessions"].as_list()) out.push_back(row.find("started_at")->str());
      return out;
    };
    EXPECT_EQ(starts("2024-05-02", "2024-05-02"), std::vector<std::string>{"00:10:00"});
    EXPECT_EQ(starts("2024-05-01", "2024-05-02"), (std::vector<std::string>{"05-02 00:10", "05-01 23:50"}));

    // The dashboard's API finds the site's zone itself.
    auto api =
        json(get("/api/user/dashboard?site_ref=" + ref(s.id) + "&day=2024-05-02&exclude_bots=1", &alice));
    EXPECT_EQ(api["data"]["daily"]["pv"], 1);
    ASSERT_EQ(api["data"]["hourly"].size(), 1u) << api.dump();
    EXPECT_EQ(api["data"]["hourly"][0]["hour"], "00:00");
    EXPECT_EQ(api["data"]["hourly"][0]["hour_ts"], hour_after);
  };

  for (const Site& s : sites) {
    check_reports(s, "counted live");
    // Half an hour into the site's day, today has the one event after its midnight; the server's
    // today (from 16:00 UTC) would hold both.
    const util::ZonePtr zone = pipeline::site_zone(s.c->zone);
    EXPECT_EQ(CountTodayTotals(db.get(), s.id, true, s.midnight + 1800, zone.get()).first, 1) << s.c->zone;
    if (s.c->own_days) {
      EXPECT_EQ(CountTodayTotals(db.get(), s.id, true, s.midnight + 1800).first, 2) << s.c->zone;
    }
  }

  // The roll-up closes each site's days up to its 3 May (15:00 UTC is 3 May in every zone here).
  const int64_t now = utc("2024-05-03T15:00:00Z");
  for (int pass = 0; pass < 10; ++pass) {
    pipeline::aggregate_pass(*db, now);
    bool all_closed = true;
    for (const Site& s : sites) {
      auto state = pipeline::load_rollup_site_state(*db, s.id);
      ASSERT_TRUE(state) << state.error().message;
      all_closed = all_closed && state->closed_before == "2024-05-03";
    }
    if (all_closed) break;
  }
  for (const Site& s : sites) {
    SCOPED_TRACE(s.c->zone);
    auto state = pipeline::load_rollup_site_state(*db, s.id);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->closed_before, "2024-05-03");
    auto daily = db->GetAllPrepared(
        "SELECT day, pv FROM zb_stats_daily WHERE site_id = ? AND bots_excluded = 1 AND pv > 0 ORDER BY day",
        {s.id});
    ASSERT_TRUE(daily) << daily.error().message;
    std::vector<std::string> stored;
    for (const auto& r : *daily)
      stored.push_back(toDayStr(r["day"]) + " pv=" + std::to_string(toInt64Any(r["pv"])));
    EXPECT_EQ(stored, (std::vector<std::string>{"2024-05-01 pv=1", "2024-05-02 pv=1"}));
    check_reports(s, "from the roll-up");
  }
}

}  // namespace
}  // namespace zb::reports
