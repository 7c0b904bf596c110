// Range statistics against the real MariaDB: the key figures merged per count from the roll-up
// and the live rows, and the daily and hourly trends, also across a month boundary in a local
// time zone whose offset is not a whole hour.
#include "reports/range_stats.h"

#include <gtest/gtest.h>

#include "reports_fixture.h"
#include "sites/day_range.h"

namespace zb::reports {
namespace {

using reports_testing::Ev;
using reports_testing::Sess;

class RangeStatsTest : public reports_testing::ReportsTest {};

// Values up to 1 read as a fraction and larger ones as a percentage already: 0.4567 gives 45.7%
// and 1 gives 100.0%, but 37.5 stays 37.5%. The text always has one decimal, so 0.0004 rounds to
// 0.0%.
TEST(BounceRateText, FractionOrPercentage) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0.4567, "45.7%"}, {1, "100.0%"}, {37.5, "37.5%"}, {0, "0.0%"}, {0.0004, "0.0%"}};
  for (const auto& c : cases) EXPECT_EQ(formatBounceRatePct(c.in), c.want) << c.in;
}

TEST(RowReaders, EveryKindOfValue) {
  EXPECT_EQ(toDayStr(db::Value(db::make_local_date_time(2024, 5, 6))), "2024-05-06");
  EXPECT_EQ(toDayStr(db::Value("2024-05-07")), "2024-05-07");
  // Text is trimmed before it is parsed. Text that is not a whole number, such as "4.5", yields 0
  // rather than a truncated 4.
  EXPECT_EQ(toInt64Any(db::Value(" 42 ")), 42);
  EXPECT_EQ(toInt64Any(db::Value("4.5")), 0);
  // A double is truncated toward zero, 7.9 giving 7, while a null value below gives 0.
  EXPECT_EQ(toInt64Any(db::Value(7.9)), 7);
  EXPECT_EQ(toInt64Any(db::Value(uint64_t{9})), 9);
  EXPECT_EQ(toInt64Any(db::Value()), 0);
  EXPECT_DOUBLE_EQ(toFloatAny(db::Value(" 2.5")), 2.5);
  EXPECT_DOUBLE_EQ(toFloatAny(db::Value("x")), 0);
  EXPECT_DOUBLE_EQ(toFloatAny(db::Value(int64_t{3})), 3);
}

// Key figures of 2024-05-01 to 2024-05-03, each case on a site of its own.
TEST_F(RangeStatsTest, KeyFiguresTakeTheLargerCountPerFigure) {
  // The range is inclusive at both ends, so rows on d1 and d3 count and those of the days around
  // them do not.
  const std::string d1 = "2024-05-01", d2 = "2024-05-02", d3 = "2024-05-03";
  struct Case {
    const char* what;
    std::function<void(int64_t site)> rows;
    DashboardKPI want;
  };
  // Ten live sessions, four of them bounced, six by new visitors, no roll-up rows.
  auto ten_live_sessions = [&](int64_t site) {
    // Sessions start half an hour apart from 01:00 on d2. i < 4 gives four single-page (bounced)
    // sessions and i < 6 gives six new ones, leaving four returning. Three ip hashes give the ip
    // of 3 the cases expect.
    for (int i = 0; i < 10; ++i)
      session({.site = site,
               .sid = "s" + std::to_string(i),
               .started = at(d2, 1 + i * 0.5),
               .vid = "v" + std::to_string(i % 5),
               .pages = i < 4 ? 1 : 2,
               .duration = 20,
               .is_new = i < 6,
               .ip_hash = "h" + std::to_string(i % 3)});
  };
  Case cases[] = {
      {"live only",
       [&](int64_t site) {
         ten_live_sessions(site);
         // Three page views on the three days. The one with an empty sid still counts, while the
         // heartbeat below counts neither as a page view nor as a visitor, so uv is 2 (a and b).
         event({.site = site, .ts = at(d1), .vid = "a", .sid = "s1"});
         event({.site = site, .ts = at(d2), .vid = "b", .sid = "s2"});
         event({.site = site, .ts = at(d3), .vid = "a", .sid = ""});
         event({.site = site, .type = "heartbeat", .ts = at(d3), .vid = "c", .sid = "s3"});
       },
       {.pv = 3,
        .uv = 2,
        .ip = 3,
        .sessions = 10,
        .bounce_rate = "40.0%",
        .avg_duration = 20,
        .new_visitors = 6,
        .returning_visitors = 4}},
      {"roll-up sessions win with their bounce rate and duration; live page views win",
       [&](int64_t site) {
         ten_live_sessions(site);
         // After the day, the arguments read as the figures they win: pv, uv, ip, sessions, bounce
         // fraction, average duration, new, returning. The roll-up sums to pv 5, ip 2 and new 4,
         // which lose to the live 20, 3 and 6.
         daily(site, d1, 2, 2, 1, 7, 0.5, 40, 3, 4);
         daily(site, d2, 3, 2, 1, 5, 0.0, 10, 1, 4);
         // Twenty page views by one visitor: live pv 20 beats the roll-up's 5, but live uv 1 loses
         // to its 4.
         for (int i = 0; i < 20; ++i) event({.site = site, .ts = at(d2, 3), .vid = "v1"});
       },
       // bounce (0.5*7 + 0*5) / 12; duration (40*7 + 10*5) / 12 = 27.5; uv 4 (2+2) beats 1 live
       {.pv = 20,
        .uv = 4,
        .ip = 3,
        .sessions = 12,
        .bounce_rate = "29.2%",
        .avg_duration = 27.5,
        .new_visitors = 6,
        .returning_visitors = 8}},
      {"roll-up returning visitors above the computed ones stay",
       [&](int64_t site) {
         ten_live_sessions(site);
         // Roll-up sessions 12 beat the live 10, so its 25% and 30 seconds are taken. Its 9
         // returning beat the live 10 - 6 = 4.
         daily(site, d1, 1, 1, 1, 12, 0.25, 30, 2, 9);
       },
       {.pv = 1,
        .uv = 1,
        .ip = 3,
        .sessions = 12,
        .bounce_rate = "25.0%",
        .avg_duration = 30,
        .new_visitors = 6,
        .returning_visitors = 9}},
      {"more new visitors than sessions: the computed returning count is 0",
       [&](int64_t site) {
         session({.site = site, .sid = "x", .started = at(d1), .is_new = 1});
         // Computed returning is 1 session - 5 new, clamped to 0, so the roll-up's 2 stays.
         daily(site, d1, 1, 1, 0, 1, 1, 0, 5, 2);
       },
       {.pv = 1,
        .uv = 1,
        .ip = 0,
        .sessions = 1,
        .bounce_rate = "100.0%",
        .avg_duration = 0,
        .new_visitors = 5,
        .returning_visitors = 2}},
      {"rows outside the range and bot traffic do not count",
       [&](int64_t site) {
         daily(site, "2024-04-30", 50, 50, 50, 50);
         // The trailing 0 marks a row counting all traffic, which is left out when bots are
         // excluded.
         daily(site, d2, 70, 70, 70, 70, 0, 0, 0, 0, 0);  // all traffic
         // Midnight of the day after d3 falls outside the range.
         event({.site = site, .ts = at("2024-05-04", 0)});
         event({.site = site, .ts = at(d1), .bot = true});
         session({.site = site, .sid = "bot", .started = at(d1), .bot = true});
       },
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a site of its own, kpi1 to kpi5, so no case sees another's rows.
    const int64_t site = add_site(alice, "kpi" + std::to_string(++n));
    c.rows(site);
    // Stops here when an assertion inside a helper called by rows has failed.
    if (HasFatalFailure()) return;
    const DashboardKPI k = resolveDashboardKPI(db.get(), site, d1, d3, true);
    // Comparing the JSON texts checks every field at once and prints both sides on a mismatch.
    EXPECT_EQ(util::json_encode(kpi_json(k)), util::json_encode(kpi_json(c.want))) << c.what;
  }
  // Site id 0 yields the all-zero figures.
  EXPECT_EQ(util::json_encode(kpi_json(resolveDashboardKPI(db.get(), 0, d1, d3, true))),
            util::json_encode(kpi_json(DashboardKPI{})))
      << "no site";
}

TEST_F(RangeStatsTest, BotSwitchOffCountsBotsInRollUpAndLiveRows) {
  const int64_t site = aliceSite;
  daily(site, "2024-05-02", 70, 60, 5, 8, 0, 0, 0, 0, 0);
  event({.site = site, .ts = at("2024-05-02"), .bot = true});
  // With bots counted, the all-traffic roll-up row's 70 beats the single live bot view. With them
  // excluded, neither counts, so pv is 0.
  EXPECT_EQ(resolveDashboardKPI(db.get(), site, "2024-05-01", "2024-05-03", false).pv, 70);
  EXPECT_EQ(resolveDashboardKPI(db.get(), site, "2024-05-01", "2024-05-03", true).pv, 0);
  // A one-day range still takes the row of that day.
  EXPECT_EQ(resolveDashboardKPI(db.get(), site, "2024-05-02", "2024-05-02", false).sessions, 8);
}

TEST_F(RangeStatsTest, DailyTrendMergesRollUpAndLiveDaysWithoutFillingGaps) {
  const int64_t site = aliceSite;
  // Day d gets pv 10*d and d each for uv, ip and sessions, so 05-05 has pv 50 and uv 5.
  for (int d = 1; d <= 5; ++d) daily(site, "2024-05-0" + std::to_string(d), 10 * d, d, d, d);
  // Live rows beat the roll-up of 05-05 for page views only; 05-06 is live only.
  for (int i = 0; i < 60; ++i) event({.site = site, .ts = at("2024-05-05", 3), .vid = "one"});
  event({.site = site, .ts = at("2024-05-06", 1), .vid = "a", .sid = "x"});
  event({.site = site, .ts = at("2024-05-06", 2), .vid = "b", .sid = "y"});
  session({.site = site, .sid = "x", .started = at("2024-05-06", 1), .ip_hash = "h1"});
  // A session with an empty ip hash adds no ip, so 05-06 has ip 1 from h1 alone.
  session({.site = site, .sid = "z", .started = at("2024-05-06", 3), .ip_hash = ""});
  auto rows = loadDailyTrend(db.get(), site, "2024-05-01", "2024-05-07", true);
  // No row for 05-07, which has no data: gaps are not filled.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front().day, "2024-05-01");
  EXPECT_EQ(rows[4].day, "2024-05-05");
  EXPECT_EQ(rows[4].pv, 60);
  EXPECT_EQ(rows[4].uv, 5);
  EXPECT_EQ(rows[5].day, "2024-05-06");
  EXPECT_EQ(rows[5].pv, 2);
  EXPECT_EQ(rows[5].uv, 2);
  EXPECT_EQ(rows[5].sessions, 2);
  EXPECT_EQ(rows[5].ip, 1);
  EXPECT_TRUE(loadDailyTrend(db.get(), site, "2024-06-01", "2024-06-02", true).empty());
}

TEST_F(RangeStatsTest, HourlyTrendMergesSourcesPerHour) {
  const int64_t site = aliceSite;
  const std::string day = "2024-05-06";
  // Start of the Unix hour that holds 09:00 local on the day.
  const int64_t h9 = at(day, 9) / 3600 * 3600;
  exec_args(
      "INSERT INTO zb_stats_hourly (site_id, hour_ts, bots_excluded, pv, uv_approx, ip_approx, sessions) "
      "VALUES (?, ?, 1, 5, 4, 3, 2)",
      {site, h9});
  // One live page view in that hour loses to the roll-up's pv 5.
  event({.site = site, .ts = h9 + 60, .vid = "a"});
  session({.site = site, .sid = "late", .started = h9 + 3 * 3600 + 5});
  session({.site = site, .sid = "late2", .started = h9 + 3 * 3600 + 9});
  auto rows = loadHourlyTrend(db.get(), site, day, true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].hour_ts, h9);
  EXPECT_EQ(rows[0].pv, 5);
  EXPECT_EQ(rows[0].ip_approx, 3);
  // An hour that only the sessions know: its session count and zeros.
  EXPECT_EQ(rows[1].hour_ts, h9 + 3 * 3600);
  EXPECT_EQ(rows[1].pv, 0);
  EXPECT_EQ(rows[1].uv_approx, 0);
  EXPECT_EQ(rows[1].ip_approx, 0);
  EXPECT_EQ(rows[1].sessions, 2);
  EXPECT_TRUE(loadHourlyTrend(db.get(), site, "2024-05-07", true).empty());
}

// India's offset of +05:30: local days start at half past an hour of Unix time, and the night of
// 30 April to 1 May falls into two monthly event tables.
class LocalTimeTrendTest : public reports_testing::ReportsTest {
  // Held as a member so the zone is set for each test of this fixture; the offset of five and a
  // half hours puts local midnight at half past a UTC hour.
  test::ScopedTimeZone india_{"<+0530>-5:30"};
};

TEST_F(LocalTimeTrendTest, DaysAndHoursAcrossAMonthBoundaryInLocalTime) {
  const int64_t site = aliceSite;
  const int64_t late_april = at("2024-04-30", 23.5);  // 23:30 local, 18:00 UTC
  const int64_t early_may = at("2024-05-01", 0.25);   // 00:15 local, 18:45 UTC, same UTC day
  event({.site = site, .ts = late_april, .vid = "a", .sid = "s1"});
  event({.site = site, .ts = early_may, .vid = "b", .sid = "s2"});
  event({.site = site, .ts = early_may + 60, .vid = "c", .sid = "s3"});
  session({.site = site, .sid = "s2", .started = early_may, .ip_hash = "h2"});
  // Both instants lie on the same UTC day, yet the tables follow the local month, so a local day's
  // trend reads two tables.
  ASSERT_EQ(pipeline::EventTableForUnix(late_april), "zb_events_202404");
  ASSERT_EQ(pipeline::EventTableForUnix(early_may), "zb_events_202405");

  auto days = loadDailyTrend(db.get(), site, "2024-04-29", "2024-05-02", true);
  // 29 April and 2 May have no rows and get none.
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].day, "2024-04-30");
  EXPECT_EQ(days[0].pv, 1);
  EXPECT_EQ(days[1].day, "2024-05-01");
  EXPECT_EQ(days[1].pv, 2);
  EXPECT_EQ(days[1].ip, 1);

  // The first bucket of 1 May is the Unix hour that began at 23:30 local on 30 April.
  auto hours = loadHourlyTrend(db.get(), site, "2024-05-01", true);
  ASSERT_EQ(hours.size(), 1u);
  EXPECT_EQ(hours[0].hour_ts, early_may / 3600 * 3600);
  // The 23:30 event falls in the same Unix hour, 18:00 UTC, but on local 30 April, so it stays out
  // of 1 May: pv is 2.
  EXPECT_EQ(hours[0].pv, 2);
  EXPECT_EQ(hours[0].uv_approx, 2);
  // Two, though only s2 has a session row.
  EXPECT_EQ(hours[0].sessions, 2);

  const DashboardKPI k = resolveDashboardKPI(db.get(), site, "2024-04-30", "2024-05-01", true);
  // The April event joins the two of May, and a, b and c give uv 3.
  EXPECT_EQ(k.pv, 3);
  EXPECT_EQ(k.uv, 3);
  EXPECT_EQ(resolveDashboardKPI(db.get(), site, "2024-05-01", "2024-05-01", true).pv, 2);
}

}  // namespace
}  // namespace zb::reports
