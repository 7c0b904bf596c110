// Every report route over a real socket: anonymous requests, users without sites, and the rule
// that a user only ever sees their own sites, also when a request names another user's site.
#include <gtest/gtest.h>

#include "pipeline/match.h"
#include "reports_fixture.h"
#include "util/time_zone.h"

namespace zb::reports {
namespace {

using reports_testing::Ev;
using reports_testing::Sess;

constexpr const char* kPages[] = {"/user/dashboard", "/user/sources",  "/user/pages",
                                  "/user/events",    "/user/sessions", "/user/realtime",
                                  "/user/goals",     "/user/funnels",  "/user/heatmap"};
constexpr const char* kAPIs[] = {"/api/user/dashboard", "/api/user/realtime"};

class ReportRoutesTest : public reports_testing::ReportsTest {
 protected:
  // Traffic of today on a site, with paths, names and labels that carry the owner's marker.
  void traffic(int64_t site, const std::string& marker) {
    const int64_t now = pipeline::now_unix();
    const std::string day = today();
    event({.site = site, .ts = now - 30, .vid = "v-" + marker, .sid = "s-" + marker, .path = "/" + marker});
    event({.site = site, .type = "custom", .ts = now - 20, .sid = "s-" + marker, .name = marker + "-event"});
    session({.site = site,
             .sid = "s-" + marker,
             .started = now - 30,
             .vid = "v-" + marker,
             .landing = "/" + marker,
             .exit = "/" + marker,
             .heartbeat = now - 5});
    dim(site, day, "channel", marker + "-channel", 3, 1);
    dim(site, day, "search_keyword", marker + "-keyword", 3, 1);
    exec_args("INSERT INTO zb_goals (site_id, name, match_type, match_value) VALUES (?, ?, 'event', ?)",
              {site, marker + "-goal", marker + "-event"});
    exec_args("INSERT INTO zb_funnels (site_id, name, steps_json) VALUES (?, ?, ?)",
              {site, marker + "-funnel",
               R"([{"type":"url_prefix","value":"/)" + marker + R"("},{"type":"event","value":"x"}])"});
    exec_args(
        "INSERT INTO zb_element_clicks_daily (site_id, url_template, selector_hash, label, clicks, day) "
        "VALUES (?, ?, ?, ?, 4, ?)",
        {site, "/" + marker + "-tpl", std::string(40, 'a'), marker + "-label", pipeline::DayInt(day)});
  }
};

TEST_F(ReportRoutesTest, AnonymousRequestsGoToTheLoginPageOrGet401) {
  for (const char* page : kPages) {
    auto r = get(page, nullptr);
    EXPECT_EQ(r.status, 302) << page;
    EXPECT_TRUE(r.header("Location").starts_with("/login")) << page;
  }
  for (const char* page : {"/user/goals", "/user/funnels"}) {
    EXPECT_EQ(send("POST", page, nullptr, form({{"action", "create"}, {"name", "x"}})).status, 302) << page;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_goals"), 0);
  for (const char* api : kAPIs) {
    auto r = get(api, nullptr);
    EXPECT_EQ(r.status, 401) << api;
    EXPECT_EQ(json(r)["message"], "unauthorized") << api;
  }
}

TEST_F(ReportRoutesTest, EveryRouteShowsOnlyTheUsersOwnSite) {
  traffic(aliceSite, "alicemark");
  traffic(bobSite, "bobmark");
  // A deleted site of Bob's and Alice's own reference in the cookie are not a way in either.
  const std::string day = today();
  for (std::string query : {"?site_ref=" + ref(bobSite), "?site_id=" + std::to_string(bobSite),
                            "?site_ref=" + ref(bobSite) + "&site_id=" + std::to_string(bobSite)}) {
    query += "&day=" + day;
    for (const char* page : kPages) {
      std::string target = std::string(page) + query;
      // The heatmap is also asked for Bob's template by name (a name the request itself carries).
      const bool heatmap = std::string(page) == "/user/heatmap";
      if (heatmap) target += "&url_template=/bobmark-tpl";
      auto r = get(target, &alice);
      EXPECT_EQ(r.status, 200) << target << "\n" << r.body.substr(0, 300);
      EXPECT_EQ(r.body.find(heatmap ? "bobmark-label" : "bobmark"), std::string::npos) << target;
      EXPECT_EQ(r.body.find("bob-site"), std::string::npos) << target;
      // The language links repeat the query as sent; the site switcher shows Alice's own site.
      EXPECT_NE(r.body.find("value=\"" + ref(aliceSite) + "\" selected"), std::string::npos) << target;
    }
    for (const char* api : kAPIs) {
      auto r = get(std::string(api) + query, &alice);
      ASSERT_EQ(r.status, 200) << api << query;
      EXPECT_EQ(r.body.find("bobmark"), std::string::npos) << api << query;
      // Alice's own figures answer in place of Bob's.
      EXPECT_NE(r.header_values("Set-Cookie").size(), 0u);
      bool own_cookie = false;
      for (const auto& c : r.header_values("Set-Cookie"))
        own_cookie |= c.starts_with("zb_site_ref=" + ref(aliceSite));
      EXPECT_TRUE(own_cookie) << api;
    }
  }
  // Alice's own data is there, on her own site.
  auto own = get("/user/pages?day=" + day, &alice);
  EXPECT_NE(own.body.find("/alicemark"), std::string::npos);
  auto rt = json(get("/api/user/realtime", &alice));
  EXPECT_EQ(rt["data"]["hot_pages"][0]["dim_key"], "/alicemark");
  // Another user's site reference in the cookie is ignored the same way.
  test::HeaderList h = {{"Cookie", alice.cookies() + "; zb_site_ref=" + ref(bobSite)}};
  auto via_cookie = server.request("GET", "/user/events?day=" + day, h);
  ASSERT_TRUE(via_cookie.has_value());
  EXPECT_EQ(via_cookie->body.find("bobmark"), std::string::npos);
  EXPECT_NE(via_cookie->body.find("alicemark-event"), std::string::npos);
}

TEST_F(ReportRoutesTest, FormsNeverTouchAnotherUsersRows) {
  traffic(bobSite, "bobmark");
  const int64_t bob_goal = scalar("SELECT id FROM zb_goals WHERE site_id = ?", {bobSite});
  const int64_t bob_funnel = scalar("SELECT id FROM zb_funnels WHERE site_id = ?", {bobSite});
  auto g = send("POST", "/user/goals?site_ref=" + ref(bobSite), &alice,
                form({{"action", "delete"}, {"goal_id", std::to_string(bob_goal)}}));
  EXPECT_EQ(g.status, 302);
  auto f = send("POST", "/user/funnels?site_ref=" + ref(bobSite), &alice,
                form({{"action", "delete"}, {"funnel_id", std::to_string(bob_funnel)}}));
  EXPECT_EQ(f.status, 302);
  EXPECT_EQ(scalar("SELECT status FROM zb_goals WHERE id = ?", {bob_goal}), 1);
  EXPECT_EQ(scalar("SELECT status FROM zb_funnels WHERE id = ?", {bob_funnel}), 1);
  // A goal created while naming Bob's site lands on Alice's own.
  send("POST", "/user/goals?site_ref=" + ref(bobSite), &alice,
       form({{"action", "create"}, {"name", "mine"}, {"match_type", "event"}, {"match_value", "x"}}));
  EXPECT_EQ(scalar("SELECT site_id FROM zb_goals WHERE name = 'mine'"), aliceSite);
}

TEST_F(ReportRoutesTest, UserWithoutSitesSeesEmptyPagesAndAPIsAnswer404) {
  const auto nobody = add_user("nobody", 3);
  for (const char* page : kPages) {
    auto r = get(page, &nobody);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_NE(r.body.find("/user/sites/add"), std::string::npos) << page << ": no way to add a site";
  }
  for (const char* api : kAPIs) {
    auto r = get(api, &nobody);
    EXPECT_EQ(r.status, 404) << api;
    EXPECT_EQ(json(r)["message"], "not found") << api;
  }
  auto goal =
      send("POST", "/user/goals", &nobody,
           form({{"action", "create"}, {"name", "g"}, {"match_type", "event"}, {"match_value", "x"}}));
  EXPECT_EQ(goal.status, 200);
  EXPECT_NE(goal.body.find("Select a site first."), std::string::npos);
}

// The report's days are the site's, as the server counts them, whatever the browser's or the
// server's zone: the default day and the bar's presets are the site's today, and a visit before
// the user has any site remembers no day for the site to come.
TEST_F(ReportRoutesTest, TheDaysOfTheReportsAreTheSitesOwn) {
  const auto carol = add_user("carol", 3);
  auto day_cookie = [](const test::HttpReply& r) {
    for (const auto& c : r.header_values("Set-Cookie"))
      if (c.starts_with("zb_day_from=")) return c.substr(12, c.find(';') - 12);
    return std::string();
  };
  auto before_any_site = get("/user/dashboard", &carol);
  ASSERT_EQ(before_any_site.status, 200);
  EXPECT_EQ(day_cookie(before_any_site), "") << "a day remembered without a site";

  // Her first site counts its days in a zone whose date is not the server's right now.
  const std::string zone = far_zone();
  const int64_t site = add_site(carol, "far");
  exec_args("UPDATE zb_sites SET timezone = ? WHERE id = ?", {zone, site});
  const std::string today =
      pipeline::local_day_text(util::system_time_zones().find(zone).get(), pipeline::now_unix());
  auto first = get("/user/dashboard", &carol);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(day_cookie(first), today);
  EXPECT_NE(first.body.find("name=\"day_from\" value=\"" + today + "\""), std::string::npos);
  for (int days : {1, 7, 30}) {
    const std::string from = add_days(today, -(days - 1));
    EXPECT_NE(first.body.find("data-range-from=\"" + from + "\" data-range-to=\"" + today + "\""),
              std::string::npos)
        << "the preset of " << days << " days";
  }
  // The preset of today is the chosen range; the others are not.
  EXPECT_NE(first.body.find("chip active\" data-range-from=\"" + today + "\""), std::string::npos);
  EXPECT_EQ(first.body.find("chip active\" data-range-from=\"" + add_days(today, -6)), std::string::npos);
}

}  // namespace
}  // namespace zb::reports
