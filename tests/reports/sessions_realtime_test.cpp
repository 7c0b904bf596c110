// The sessions and realtime reports: the session list and its rebuild from page views, the
// display of a session's address and start, visitors online, the last five minutes and today.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/page/masking.h"
#include "reports/report_data.h"
#include "reports/report_scope.h"
#include "reports_fixture.h"

namespace zb::reports {
namespace {

using reports_testing::Ev;
using reports_testing::Sess;

class SessionsTest : public reports_testing::ReportsTest {
 protected:
  // Builds the report scope for the site and day range and reads back the "Sessions" list. The
  // third argument is true when the range spans more than one day, which the tests below show
  // changes started_at from "HH:MM:SS" to "MM-DD HH:MM".
  tmpl::Value::List sessions(int64_t site, const std::string& from, const std::string& to, bool bots = true) {
    DataMap data;
    sessions_data(data, report_scope(db.get(), site, from, to, bots), from != to);
    return data["Sessions"].as_list();
  }
  // Returns "<absent>" for a missing key, so a field left out of a row can be told apart from one
  // that is present but empty.
  static std::string text(const tmpl::Value& row, std::string_view key) {
    const tmpl::Value* v = row.find(key);
    return v ? v->str() : "<absent>";
  }
};

// The 105 sessions start one minute apart from 01:00. Newest first with a cap of 100 gives s104
// down to s5, so s0 to s4 are dropped. The 23:00 bot session is left out by default, and "later"
// falls on the next day.
TEST_F(SessionsTest, StoredSessionsNewestFirstAtMostOneHundred) {
  for (int i = 0; i < 105; ++i)
    session({.site = aliceSite, .sid = "s" + std::to_string(i), .started = at("2024-05-02", 1) + i * 60});
  session({.site = aliceSite, .sid = "bot", .started = at("2024-05-02", 23), .bot = true});
  session({.site = aliceSite, .sid = "later", .started = at("2024-05-03", 1)});
  auto rows = sessions(aliceSite, "2024-05-02", "2024-05-02");
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(text(rows.front(), "session_id"), "s104");
  EXPECT_EQ(text(rows.back(), "session_id"), "s5");
  // Passing false for the last argument keeps the bot session, and as the newest start it comes
  // first.
  EXPECT_EQ(sessions(aliceSite, "2024-05-02", "2024-05-02", false).front().find("session_id")->as_text(),
            "bot");
}

TEST_F(SessionsTest, RowsAreCompletedForDisplay) {
  const std::string hash(32, 'a');
  session({.site = aliceSite,
           .sid = "hashed",
           .started = at("2024-05-02", 9.5) + 7,
           .pages = 1,
           .is_new = 1,
           .ip_hash = hash,
           .channel = "organic_search"});
  session({.site = aliceSite,
           .sid = "masked",
           .started = at("2024-05-02", 8),
           .pages = 3,
           .ip_hash = hash,
           .channel = "bot",
           .ip_masked = " 203.0.*.* "});
  auto day = sessions(aliceSite, "2024-05-02", "2024-05-02");
  ASSERT_EQ(day.size(), 2u);
  // The start is 9.5 hours plus 7 seconds past midnight, so 09:30:07. It sorts ahead of the 08:00
  // session because the list is newest first.
  EXPECT_EQ(text(day[0], "started_at"), "09:30:07");
  EXPECT_EQ(text(day[0], "ip_masked"), "****");
  // A channel of "organic_search" falls in the "search" bucket. One page makes the session a
  // bounce, while three pages on day[1] do not.
  EXPECT_EQ(text(day[0], "channel_bucket"), "search");
  EXPECT_EQ(text(day[0], "is_new"), "true");
  EXPECT_EQ(text(day[0], "is_bounce"), "true");
  EXPECT_EQ(text(day[1], "ip_masked"), "203.0.*.*");
  EXPECT_EQ(text(day[1], "channel_bucket"), "bot");
  EXPECT_EQ(text(day[1], "is_bounce"), "false");
  // With no heartbeat given to the fixture, last_heartbeat_at equals the session start.
  EXPECT_EQ(text(day[1], "last_heartbeat_at"), std::to_string(at("2024-05-02", 8)));
  auto range = sessions(aliceSite, "2024-05-01", "2024-05-02");
  // Over a two-day range the start is shortened to month, day, hour and minute.
  EXPECT_EQ(text(range[0], "started_at"), "05-02 09:30");
}

// A stored masked address wins and is trimmed. With only a 32-character value, "****" is shown. A
// plain address is passed through core::MaskIP, and two empty inputs give an empty string.
TEST(SessionAddress, DisplayForm) {
  EXPECT_EQ(session_ip_display("", ""), "");
  EXPECT_EQ(session_ip_display("", std::string(32, 'f')), "****");
  EXPECT_EQ(session_ip_display(" 10.0.*.* ", std::string(32, 'f')), "10.0.*.*");
  EXPECT_EQ(session_ip_display("", "10.1.2.3"), core::MaskIP("10.1.2.3"));
}

// Session A's two page views 90 s apart give landing, exit, page_count and duration, with the
// channel taken from its first view. B's heartbeat adds no page, so B is a one-page bounce with 0
// s duration. The page view with an empty session id yields no row.
TEST_F(SessionsTest, WithoutSessionRowsSessionsAreRebuiltFromPageViews) {
  const std::string d = "2024-05-02";
  event({.site = aliceSite, .ts = at(d, 10), .vid = "v1", .sid = "A", .path = "/a1", .channel = "referral"});
  event({.site = aliceSite, .ts = at(d, 10) + 90, .vid = "v1", .sid = "A", .path = "/a2"});
  event({.site = aliceSite, .ts = at(d, 11), .vid = "v2", .sid = "B", .path = "/b"});
  event(
      {.site = aliceSite, .type = "heartbeat", .ts = at(d, 11) + 15, .vid = "v2", .sid = "B", .path = "/b"});
  event({.site = aliceSite, .ts = at(d, 12), .vid = "v3", .sid = "", .path = "/none"});
  auto rows = sessions(aliceSite, d, d);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text(rows[0], "session_id"), "B");
  EXPECT_EQ(text(rows[0], "bounce"), "1");
  EXPECT_EQ(text(rows[0], "duration_sec"), "0");
  EXPECT_EQ(text(rows[0], "ip_masked"), "");
  EXPECT_EQ(text(rows[0], "last_heartbeat_at"), "<absent>");
  EXPECT_EQ(text(rows[1], "session_id"), "A");
  EXPECT_EQ(text(rows[1], "landing_path"), "/a1");
  EXPECT_EQ(text(rows[1], "exit_path"), "/a2");
  EXPECT_EQ(text(rows[1], "page_count"), "2");
  EXPECT_EQ(text(rows[1], "duration_sec"), "90");
  EXPECT_EQ(text(rows[1], "channel"), "referral");
  EXPECT_EQ(text(rows[1], "started_at"), "10:00:00");
}

TEST_F(SessionsTest, RebuildReadsOnlyTheNewestPageViews) {
  // One early page view of session "old", then 5000 of session "busy": "old" is not seen.
  const int64_t t0 = at("2024-05-02", 1);
  event({.site = aliceSite, .ts = t0, .sid = "old"});
  // The raw INSERT needs the day's event table to exist first.
  ASSERT_TRUE(pipeline::EnsureEventTable(*db, pipeline::EventTableForUnix(t0)).has_value());
  std::string sql = "INSERT INTO " + pipeline::EventTableForUnix(t0) +
                    " (site_id, visitor_id, session_id, event_type, path, ts) VALUES ";
  // Builds one multi-row INSERT of 5000 page views, at t0+10 to t0+5009.
  for (int i = 0; i < 5000; ++i)
    sql += (i ? "," : "") + fmt::format("({}, 'v', 'busy', 'pageview', '/p', {})", aliceSite, t0 + 10 + i);
  exec(sql);
  // The last argument is the limit. With 100, only "busy" comes back, holding all 5000 of its page
  // views. A limit of 0 returns no rows.
  auto rows = loadSessionsFromEvents(db.get(), aliceSite, t0, t0 + 86400, true, 100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(db::toStr(rows[0]["session_id"]), "busy");
  EXPECT_EQ(db::toInt64(rows[0]["page_count"]), 5000);
  EXPECT_TRUE(loadSessionsFromEvents(db.get(), aliceSite, t0, t0 + 86400, true, 0).empty());
}

class RealtimeTest : public reports_testing::ReportsTest {};

// With a 120 s window, "fresh" has heartbeats at now-119 and now-10 but counts once, and "stale"
// at now-121 is outside. "robot" counts only when bots are included, giving 1 and 2.
TEST_F(RealtimeTest, OnlineVisitorsHaveAHeartbeatWithinTheWindow) {
  const int64_t now = 1714550000;
  session({.site = aliceSite, .sid = "a", .started = now - 600, .vid = "fresh", .heartbeat = now - 119});
  session({.site = aliceSite, .sid = "b", .started = now - 600, .vid = "fresh", .heartbeat = now - 10});
  session({.site = aliceSite, .sid = "c", .started = now - 600, .vid = "stale", .heartbeat = now - 121});
  session({.site = aliceSite,
           .sid = "d",
           .started = now - 600,
           .vid = "robot",
           .bot = true,
           .heartbeat = now - 5});
  EXPECT_EQ(CountOnlineVisitors(db.get(), aliceSite, 120, true, now), 1);
  EXPECT_EQ(CountOnlineVisitors(db.get(), aliceSite, 120, false, now), 2);
  EXPECT_EQ(CountOnlineVisitors(db.get(), aliceSite, 0, true, now), 1) << "0 is the default window";
  EXPECT_EQ(CountOnlineVisitors(db.get(), aliceSite, 500, true, now), 2) << "held to 180 s";
  EXPECT_EQ(CountOnlineVisitors(db.get(), aliceSite, 10, false, now), 2) << "held to 60 s";
  EXPECT_EQ(CountOnlineVisitors(db.get(), 0, 120, true, now), 0);
}

// In the last five minutes, page views from a and b count, while the heartbeat, the view at
// now-301 and the bot do not. That gives 2 visitors and 3 views. /hot leads the hot pages with 2
// views, since the robot's view is dropped.
TEST_F(RealtimeTest, LastFiveMinutesAndToday) {
  const int64_t now = pipeline::now_unix();
  event({.site = aliceSite, .ts = now - 10, .vid = "a", .path = "/hot"});
  event({.site = aliceSite, .ts = now - 20, .vid = "b", .path = "/hot"});
  event({.site = aliceSite, .ts = now - 30, .vid = "a", .path = "/warm"});
  event({.site = aliceSite, .type = "heartbeat", .ts = now - 30, .vid = "c", .path = "/warm"});
  event({.site = aliceSite, .ts = now - 301, .vid = "old", .path = "/cold"});
  event({.site = aliceSite, .ts = now - 5, .vid = "robot", .path = "/hot", .bot = true});
  const RealtimeFigures f = load_realtime(db.get(), aliceSite, true, now);
  EXPECT_EQ(f.uv_5m, 2);
  EXPECT_EQ(f.pv_5m, 3);
  ASSERT_EQ(f.hot_pages.size(), 2u);
  EXPECT_EQ(f.hot_pages[0].dim_key, "/hot");
  EXPECT_EQ(f.hot_pages[0].pv, 2);
  // Counted live before the worker's first row of the day (unless "old" fell into yesterday).
  const bool old_today = pipeline::local_midnight(now) <= now - 301;
  EXPECT_EQ(f.today_pv, old_today ? 4 : 3);
  // Today's visitors include c, whose only event is a heartbeat, while today's views count page
  // views only.
  EXPECT_EQ(f.today_uv, old_today ? 4 : 3) << "visitors of all of today's events";
  // Once the worker wrote today's row, it is taken as it is, zeros included.
  daily(aliceSite, pipeline::local_day_text(now), 0, 0, 0, 0);
  // The bots-excluded totals come from the zero row. The bots-included count on the next line is
  // still the live one, and it adds the robot's page view.
  EXPECT_EQ(CountTodayTotals(db.get(), aliceSite, true, now), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(CountTodayTotals(db.get(), aliceSite, false, now).first, old_today ? 5 : 4);
}

// No login gives 401, and a user without a site gives 404. Alice asking with Bob's site_ref still
// gets her own site's figures: one view, on /alice.
TEST_F(RealtimeTest, APIAnswersForTheOwnSiteOnly) {
  EXPECT_EQ(get("/api/user/realtime", nullptr).status, 401);
  EXPECT_EQ(json(get("/api/user/realtime", nullptr))["message"], "unauthorized");
  const auto nobody = add_user("nobody", 3);
  auto none = get("/api/user/realtime", &nobody);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json(none)["message"], "not found");

  const int64_t now = pipeline::now_unix();
  event({.site = aliceSite, .ts = now - 10, .path = "/alice"});
  event({.site = bobSite, .ts = now - 10, .path = "/bob"});
  auto mine = get("/api/user/realtime?site_ref=" + ref(bobSite), &alice);
  ASSERT_EQ(mine.status, 200);
  Json j = json(mine);
  EXPECT_EQ(j["message"], "ok");
  EXPECT_EQ(j["data"]["pv_5m"], 1);
  EXPECT_EQ(j["data"]["hot_pages"][0]["dim_key"], "/alice");
  EXPECT_EQ(j["data"]["online_window_sec"], 120);
  EXPECT_EQ(j["data"]["exclude_bots"], true);
  // Joining the keys checks the exact set of fields in "data" and their alphabetical order.
  std::string keys;
  for (const auto& [k, _] : j["data"].items()) keys += k + " ";
  EXPECT_EQ(keys,
            "exclude_bots hot_pages online online_window_sec pv_5m today_pv today_uv ts updated uv_5m ");
}

}  // namespace
}  // namespace zb::reports
