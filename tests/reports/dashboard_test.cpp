// The dashboard: its page data and API, the usage summary and the bot switch.
#include <gtest/gtest.h>

#include "reports/bot_switch.h"
#include "reports/report_data.h"
#include "reports/report_scope.h"
#include "reports_fixture.h"
#include "sites/usage_quota.h"

namespace zb::reports {
namespace {

using reports_testing::Ev;
using reports_testing::Sess;

class DashboardTest : public reports_testing::ReportsTest {};

// The query value is trimmed and read without regard to case: on, true and 1 turn exclusion on;
// off, false and 0 turn it off. Any other value ("yes") falls back to the site's
// exclude_bots_default. With no query and no site row, the answer is true.
TEST(BotSwitch, QueryValueElseTheSitesDefault) {
  const db::Row on{{"exclude_bots_default", int64_t{1}}}, off{{"exclude_bots_default", int64_t{0}}};
  struct Case {
    const char* query;
    std::optional<db::Row> site;
    bool want;
  } cases[] = {
      {"exclude_bots=OFF", on, false},  {"exclude_bots=%20TRUE%20", off, true},
      {"exclude_bots=0", on, false},    {"exclude_bots=false", on, false},
      {"exclude_bots=On", off, true},   {"exclude_bots=1", off, true},
      {"exclude_bots=yes", off, false}, {"exclude_bots=yes", on, true},
      {"", std::nullopt, true},         {"", off, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.query = util::parse_query(c.query);
    EXPECT_EQ(resolveExcludeBots(r, c.site), c.want) << c.query;
  }
}

// The month's usage adds up every row for the current month key: 1500 + 1000 = 2500. The row for
// another month is ignored. Against a cap of 1000, the percentage is capped at 100.
TEST_F(DashboardTest, UsageAddsUpTheMonthOverAllSites) {
  const auto limited = add_user("limited", 3);
  exec_args("UPDATE zb_users SET max_events_month = 1000 WHERE id = ?", {limited.id});
  add_site(limited, "one");
  add_site(limited, "gone", true);
  const int64_t now = pipeline::now_unix();
  const std::string month = pipeline::local_month_key(now);
  exec_args(
      "INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count) VALUES (?, 1, ?, 1500), "
      "(?, 2, ?, 1000), (?, 3, '199901', 99999)",
      {limited.id, month, limited.id, month, limited.id});
  sites::UsageQuota u = sites::loadUsageQuota(db.get(), limited.id, now);
  EXPECT_EQ(u.Month, month);
  EXPECT_EQ(u.EventCount, 2500);
  EXPECT_EQ(u.EventsPct, 100);
  EXPECT_FALSE(u.EventsUnlimited);
  // Only one site is counted, which gives SitesPct 33.
  EXPECT_EQ(u.SiteCount, 1);
  EXPECT_EQ(u.SitesPct, 33);

  // A cap of 0 means unlimited events, with a percentage of 0.
  const auto free = add_user("free", 0);
  exec_args("UPDATE zb_users SET max_events_month = 0 WHERE id = ?", {free.id});
  sites::UsageQuota f = sites::loadUsageQuota(db.get(), free.id, now);
  EXPECT_EQ(f.EventsPct, 0);
  EXPECT_TRUE(f.EventsUnlimited);
  EXPECT_TRUE(f.SitesUnlimited);
  // usage_json writes its keys in this fixed order, so the encoded text can be compared whole.
  EXPECT_EQ(
      util::json_encode(sites::usage_json(f)),
      R"({"Month":")" + month +
          R"(","EventCount":0,"MaxEventsMonth":0,"SiteCount":0,"MaxSites":0,"EventsPct":0,"SitesPct":0,)"
          R"("EventsUnlimited":true,"SitesUnlimited":true})");
  // User id 0 comes back with EventsUnlimited false.
  EXPECT_EQ(sites::loadUsageQuota(db.get(), 0, now).EventsUnlimited, false);
}

// Twelve sessions share one hour; two have no device and ten name eight devices. The list is cut
// to eight entries, with d1 (three sessions) first, and the empty device appears as "unknown".
TEST_F(DashboardTest, PageDataOfADayAndOfARange) {
  const char* devices_of[] = {"", "", "d1", "d1", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"};
  for (int i = 0; i < 12; ++i)
    session({.site = aliceSite,
             .sid = "s" + std::to_string(i),
             .started = at("2024-05-02", 9),
             .device = devices_of[i]});
  event({.site = aliceSite, .ts = at("2024-05-02", 9)});
  DataMap day, range, none;
  // A one-day scope yields Hourly but no DailyTrend. The three-day scope below yields DailyTrend
  // but no Hourly.
  dashboard_data(day, report_scope(db.get(), aliceSite, "2024-05-02", "2024-05-02", true), false,
                 sites::UsageQuota{});
  EXPECT_TRUE(day.contains("Hourly"));
  EXPECT_FALSE(day.contains("DailyTrend"));
  EXPECT_EQ(day["Hourly"].as_list().size(), 1u);
  EXPECT_EQ(day["KPI"].find("sessions")->as_int(), 12);
  const auto& devices = day["Devices"].as_list();
  ASSERT_EQ(devices.size(), 8u) << "at most eight devices";
  EXPECT_EQ(devices[0].find("dim_key")->as_text(), "d1");
  EXPECT_EQ(devices[0].find("pv")->as_int(), 3);
  bool unknown = false;
  for (const auto& d : devices) unknown |= d.find("dim_key")->as_text() == "unknown";
  EXPECT_TRUE(unknown) << "an empty device counts as unknown";

  dashboard_data(range, report_scope(db.get(), aliceSite, "2024-05-01", "2024-05-03", true), true,
                 sites::UsageQuota{});
  EXPECT_FALSE(range.contains("Hourly"));
  EXPECT_EQ(range["DailyTrend"].as_list().size(), 1u);

  // Site 0 yields neither trend nor devices, a bounce rate of "0.0%", and ExcludeBots true.
  dashboard_data(none, report_scope(db.get(), 0, "2024-05-01", "2024-05-03", true), true,
                 sites::UsageQuota{});
  EXPECT_FALSE(none.contains("DailyTrend"));
  EXPECT_FALSE(none.contains("Devices"));
  EXPECT_EQ(none["KPI"].find("bounce_rate")->as_text(), "0.0%");
  EXPECT_TRUE(none["ExcludeBots"].as_bool());
}

// The only event is a bot. With exclude_bots=1 the day is empty and the bounce rate is "0.0%".
// With exclude_bots=0 it counts one page view.
TEST_F(DashboardTest, APIOfADayAndOfARange) {
  event({.site = aliceSite, .ts = at("2024-05-02", 9), .bot = true});
  auto day = json(get("/api/user/dashboard?day=2024-05-02&exclude_bots=1", &alice));
  EXPECT_EQ(day["message"], "ok");
  std::string keys;
  for (const auto& [k, _] : day["data"].items()) keys += k + " ";
  // The data keys are listed in order, so this also fixes the order of the API reply.
  EXPECT_EQ(keys, "daily day_from day_to exclude_bots hourly usage ");
  EXPECT_TRUE(day["data"]["hourly"].is_array());
  EXPECT_EQ(day["data"]["hourly"].size(), 0u) << "bots left out: an empty day";
  EXPECT_EQ(day["data"]["daily"]["bounce_rate"], "0.0%");
  EXPECT_EQ(day["data"]["usage"]["MaxEventsMonth"], 100000);

  auto with_bots = json(get("/api/user/dashboard?day=2024-05-02&exclude_bots=0", &alice));
  EXPECT_EQ(with_bots["data"]["daily"]["pv"], 1);
  EXPECT_EQ(with_bots["data"]["hourly"][0]["pv"], 1);
  EXPECT_EQ(with_bots["data"]["exclude_bots"], false);

  // In a range, hourly is null and the given from and to days are echoed back.
  auto range = json(get("/api/user/dashboard?day_from=2024-05-01&day_to=2024-05-03", &alice));
  EXPECT_TRUE(range["data"]["hourly"].is_null());
  EXPECT_EQ(range["data"]["day_from"], "2024-05-01");
  EXPECT_EQ(range["data"]["day_to"], "2024-05-03");
}

}  // namespace
}  // namespace zb::reports
