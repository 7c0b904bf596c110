// The user-site context: which site a request works on, the day range and both cookies, and
// the site switch.
#include "sites/site_context.h"

#include <gtest/gtest.h>

#include "core/page/page_record.h"
#include "db/value.h"
#include "pipeline/local_time.h"
#include "sites/day_range.h"
#include "support/sites/sites_fixture.h"

namespace zb::sites {
namespace {

using test::Login;

// Set-Cookie of a name, or "" when the reply sets none.
std::string set_cookie_header(const http::Response& w, std::string_view name) {
  // The match needs the name followed by "=", so asking for zb_day_to never returns a zb_day_to_x
  // cookie. When several Set-Cookie values share the name, the first one wins.
  for (const auto& v : w.headers.values("Set-Cookie"))
    if (v.starts_with(std::string(name) + "=")) return v;
  return "";
}

std::string cookie_value_of(const std::string& set_cookie) {
  // The value runs from the first '=' to the first ';'. For "a=b; Max-Age=1" that gives "b".
  // Without a ';', semi is npos, so the length wraps to a huge number and substr runs to the end.
  size_t eq = set_cookie.find('='), semi = set_cookie.find(';');
  return eq == std::string::npos ? "" : set_cookie.substr(eq + 1, semi - eq - 1);
}

// Both the raw and the parsed query are filled, so code reading either form sees the same values.
// An empty cookie string adds no Cookie header at all.
http::Request make_request(const std::string& query, const std::string& cookies = "") {
  http::Request r;
  r.method = "GET";
  r.path = "/user/dashboard";
  r.raw_query = query;
  r.query = util::parse_query(query);
  if (!cookies.empty()) r.headers.add("Cookie", cookies);
  return r;
}

class ContextTest : public test::SitesTest {
 protected:
  void SetUp() override {
    SitesTest::SetUp();
    // Adding sites needs the base fixture, so a failed base setup stops here instead of piling up
    // further errors.
    if (HasFatalFailure()) return;
    // The numbers passed here are the site ids the cases below expect. Site 11 is passed with true
    // and the cases treat it as deleted; site 20 belongs to bob.
    add_site(alice, "three", false, 3);
    add_site(alice, "seven", false, 7);
    add_site(alice, "nine", false, 9);
    add_site(alice, "gone", true, 11);
    add_site(bob, "bobs", false, 20);
  }
  core::SessionUser alice_user() const {
    core::SessionUser u;
    u.UserID = alice.id;
    u.Username = "alice";
    return u;
  }
  UserSiteContext resolve(const std::string& query, const std::string& cookies, http::Response& w,
                          const Login& who) {
    // Only the user's id reaches resolveUserSiteCtx. The response w collects whatever Set-Cookie
    // the resolution writes.
    http::Request r = make_request(query, cookies);
    return resolveUserSiteCtx(w, r, who.id);
  }
};

TEST_F(ContextTest, WhichSiteARequestWorksOn) {
  // The cases show the order of sources. A decodable site_ref in the query comes first. site_id is
  // read only when site_ref is absent. Next comes the zb_site_ref cookie, and last the newest live
  // site, 9, because 11 is deleted. A reference that does not decode, or that names a foreign or
  // deleted site, falls through to the next source.
  struct Case {
    const char* what;
    std::string query, cookie;
    int64_t want;
  } cases[] = {
      {"nothing given: the newest live site", "", "", 9},
      {"own reference in the query", "site_ref=" + ref(3), "", 3},
      {"reference with blanks", "site_ref=%20" + ref(7) + "%20", "", 7},
      {"undecodable reference: site_id is not looked at", "site_ref=nonsense&site_id=3", "", 9},
      {"undecodable reference falls back to the cookie", "site_ref=nonsense&site_id=3",
       "zb_site_ref=" + ref(7), 7},
      {"site_id alone", "site_id=3", "", 3},
      {"site_id that is no number", "site_id=abc", "", 9},
      {"another user's site in the query", "site_ref=" + ref(20), "", 9},
      {"another user's site in the cookie", "", "zb_site_ref=" + ref(20), 9},
      {"a deleted site in the query", "site_ref=" + ref(11), "zb_site_ref=" + ref(3), 3},
      {"own site in the cookie", "", "zb_site_ref=" + ref(7), 7},
  };
  for (const auto& c : cases) {
    // A fresh response per case, so a Set-Cookie from one case cannot satisfy the checks of the
    // next.
    http::Response w;
    UserSiteContext ctx = resolve(c.query, c.cookie, w, alice);
    EXPECT_EQ(ctx.SiteID, c.want) << c.what;
    // ASSERT ends the case before Site is dereferenced below.
    ASSERT_TRUE(ctx.Site.has_value()) << c.what;
    EXPECT_EQ(db::toInt(ctx.Site->get("id")), c.want) << c.what;
    for (const char* key : {"name", "site_key", "exclude_bots_default", "heat_sample_rate", "site_ref"})
      EXPECT_TRUE(ctx.Site->has(key)) << c.what << ": " << key;
    // The reference handed back is rebuilt from the chosen id. The padded form from the query
    // ("%20" around it) therefore comes back without blanks.
    EXPECT_EQ(ctx.SiteRef, ref(c.want)) << c.what;
    // Every resolved request renews the site cookie, for 180 days, readable by the page script.
    std::string sc = set_cookie_header(w, "zb_site_ref");
    EXPECT_EQ(cookie_value_of(sc), ref(c.want)) << c.what;
    EXPECT_NE(sc.find("Max-Age=15552000"), std::string::npos) << sc;
    EXPECT_EQ(sc.find("HttpOnly"), std::string::npos) << sc;
    EXPECT_NE(sc.find("SameSite=Lax"), std::string::npos) << sc;
  }
  http::Response w;
  UserSiteContext ctx = resolve("", "", w, alice);
  // Only alice's three live sites are listed, newest first (9, 7, 3). The deleted 11 and bob's 20
  // are left out, and each row carries its own site_ref.
  ASSERT_EQ(ctx.Sites.size(), 3u);
  EXPECT_EQ(db::toInt(ctx.Sites[0]["id"]), 9);
  EXPECT_EQ(db::toInt(ctx.Sites[2]["id"]), 3);
  EXPECT_EQ(db::toStr(ctx.Sites[1]["site_ref"]), ref(7));
}

TEST_F(ContextTest, UserWithoutSites) {
  Login carol = add_user("carol", 3);
  http::Response w;
  // alice's references are offered in both the query and the cookie, but none belongs to carol.
  // Nothing resolves, and no site cookie is written.
  UserSiteContext ctx = resolve("site_ref=" + ref(3), "zb_site_ref=" + ref(9), w, carol);
  EXPECT_EQ(ctx.SiteID, 0);
  EXPECT_FALSE(ctx.Site.has_value());
  EXPECT_EQ(ctx.SiteRef, "");
  EXPECT_TRUE(ctx.Sites.empty());
  EXPECT_EQ(set_cookie_header(w, "zb_site_ref"), "");
}

TEST_F(ContextTest, DayRanges) {
  // The fallback day is today in local time, taken once before the cases run.
  std::string today = pipeline::local_day_text(pipeline::now_unix());
  // The cases pin down several rules. day gives a one-day pair. A reversed pair is swapped. to is
  // capped 90 days after from: 2024-01-01 plus 31 + 29 + 30 days is 2024-03-31, since 2024 is a
  // leap year. An impossible date or a text not 10 bytes long falls back to today. A missing half
  // is taken from its cookie.
  struct Case {
    const char* what;
    std::string query, cookies;
    std::string from, to;
    bool is_range;
    bool sets_cookies;
  } cases[] = {
      {"one day", "day=2024-05-06", "", "2024-05-06", "2024-05-06", false, true},
      {"reversed pair", "day_from=2024-05-10&day_to=2024-05-01", "", "2024-05-01", "2024-05-10", true, true},
      {"at most 90 days later", "day_from=2024-01-01&day_to=2024-12-31", "", "2024-01-01", "2024-03-31", true,
       true},
      {"exactly 90 days stays", "day_from=2024-01-01&day_to=2024-03-31", "", "2024-01-01", "2024-03-31", true,
       true},
      {"no such date", "day_from=2024-02-30", "", today, today, false, true},
      {"not 10 bytes", "day_from=2024-5-6&day_to=2024-5-6", "", today, today, false, true},
      {"day is ignored beside day_from", "day=2024-05-06&day_from=2024-05-08",
       "zb_day_from=2024-01-01; zb_day_to=2024-05-09", "2024-05-08", "2024-05-09", true, true},
      {"cookies alone", "", "zb_day_from=2024-05-01; zb_day_to=2024-05-07", "2024-05-01", "2024-05-07", true,
       false},
      {"nothing at all", "", "", today, today, false, true},
      {"day_from completed by the last-day cookie", "day_from=2024-05-01", "zb_day_to=2024-05-07",
       "2024-05-01", "2024-05-07", true, true},
  };
  for (const auto& c : cases) {
    http::Response w;
    http::Request r = make_request(c.query, c.cookies);
    // Cookies are written whenever the range came from the query or from the fallback. A range
    // read from the cookies alone writes nothing back.
    DayRange d = parseDayRange(w, r);
    EXPECT_EQ(d.from, c.from) << c.what;
    EXPECT_EQ(d.to, c.to) << c.what;
    EXPECT_EQ(d.is_range, c.is_range) << c.what;
    std::string from_cookie = set_cookie_header(w, "zb_day_from"),
                to_cookie = set_cookie_header(w, "zb_day_to");
    EXPECT_EQ(!from_cookie.empty(), c.sets_cookies) << c.what;
    EXPECT_EQ(!to_cookie.empty(), c.sets_cookies) << c.what;
    if (c.sets_cookies) {
      EXPECT_EQ(cookie_value_of(from_cookie), c.from) << c.what;
      EXPECT_EQ(cookie_value_of(to_cookie), c.to) << c.what;
      // Only the first-day cookie's lifetime is checked. Its Max-Age differs from the 15552000 of
      // the site cookie.
      EXPECT_NE(from_cookie.find("Max-Age=2592000"), std::string::npos) << from_cookie;
    }
  }
}

TEST(DayRangeBounds, WindowsAndIntegers) {
  // A fixed +05:30 zone makes the window start independent of the zone of the machine running the
  // test.
  test::ScopedTimeZone tz("<+0530>-5:30");
  auto [start, end] = dayRangeUnix("2024-05-06", "2024-05-07");
  EXPECT_EQ(start, db::make_local_date_time(2024, 5, 6).unix);
  // The window is end-exclusive and covers both named days in full: 2 × 86400 = 172800 seconds,
  // from 05-06 00:00 to 05-08 00:00.
  EXPECT_EQ(end - start, 172800);
  EXPECT_EQ(start, 1714933800);  // 2024-05-06 00:00 at +05:30
  // Each day text becomes the integer YYYYMMDD, so 2024-12-31 maps to 20241231.
  EXPECT_EQ(dayRangeInts("2024-05-06", "2024-12-31"), std::make_pair(int64_t{20240506}, int64_t{20241231}));
  // With an empty to, from is checked against the calendar. 2024-02-29 exists in a leap year and
  // is kept; 2023-02-29 does not, so from becomes the third argument.
  EXPECT_EQ(clampDayRange("2024-02-29", "", "2024-06-01").from, "2024-02-29");
  EXPECT_EQ(clampDayRange("2023-02-29", "", "2024-06-01").from, "2024-06-01");
}

TEST_F(ContextTest, SiteSwitch) {
  // The redirect target is chosen in this order: next when it is a local path, then the Referer's
  // path and query with site_ref and site_id removed, then /user/dashboard. A Referer pointing at
  // the switch itself is not used. Only the user's own live site renews the cookie.
  std::string own = ref(3);
  struct Case {
    const char* what;
    std::string query;
    test::HeaderList headers;
    std::string location;
    bool sets_cookie;
  } cases[] = {
      {"own site and a next page", "site_ref=" + own + "&next=/user/pages", {}, "/user/pages", true},
      {"unsafe next and no Referer", "site_ref=" + own + "&next=//elsewhere", {}, "/user/dashboard", true},
      {"back to the Referer without its site",
       "site_ref=" + own,
       {{"Referer", "http://panel.example/user/sources?site_ref=X&day=2024-05-06&site_id=4"}},
       "/user/sources?day=2024-05-06",
       true},
      {"Referer to the switch itself",
       "site_ref=" + own,
       {{"Referer", "http://panel.example/user/set-site?a=1"}},
       "/user/dashboard",
       true},
      {"another user's site keeps the cookie",
       "site_ref=" + ref(20) + "&next=/user/pages",
       {},
       "/user/pages",
       false},
      {"a deleted site keeps the cookie", "site_ref=" + ref(11), {}, "/user/dashboard", false},
  };
  // Every zb_site_ref Set-Cookie overwrites set, so the last one decides. It counts only when it
  // carries exactly own followed by ';'.
  auto sets_own = [&](const test::HttpReply& r) {
    bool set = false;
    for (const auto& v : r.header_values("Set-Cookie"))
      if (v.starts_with("zb_site_ref=")) set = v.starts_with("zb_site_ref=" + own + ";");
    return set;
  };
  for (const auto& c : cases) {
    // The valid token travels in the form body, which is the only place the switch accepts it.
    auto r = send("POST", "/user/set-site", &alice, "csrf_token=" + std::string(test::kCSRF) + "&" + c.query,
                  c.headers);
    EXPECT_EQ(r.status, 302) << c.what;
    EXPECT_EQ(r.header("Location"), c.location) << c.what;
    EXPECT_EQ(sets_own(r), c.sets_cookie) << c.what;
    // A link (GET) or a POST without the form token only returns: the switch changes state
    // only with the token.
    auto link = send("GET", "/user/set-site?" + c.query, &alice, "", c.headers);
    EXPECT_EQ(link.status, 302) << c.what;
    EXPECT_EQ(link.header("Location"), c.location) << c.what;
    EXPECT_FALSE(sets_own(link)) << c.what;
    // A body without any token and one with a wrong token must both redirect without touching the
    // cookie.
    for (const std::string& body : {c.query, "csrf_token=forged&" + c.query}) {
      auto forged = send("POST", "/user/set-site", &alice, body, c.headers);
      EXPECT_EQ(forged.status, 302) << c.what;
      EXPECT_FALSE(sets_own(forged)) << c.what << " / " << body;
    }
    // The right token placed in the URL query instead of the body does not count.
    auto in_query =
        send("POST", "/user/set-site?csrf_token=" + std::string(test::kCSRF), &alice, c.query, c.headers);
    EXPECT_FALSE(sets_own(in_query)) << c.what;
  }
  // Without a login, the switch sends the visitor to the login page, carrying a redirect
  // parameter.
  auto anonymous = send("GET", "/user/set-site?site_ref=" + own, nullptr);
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_TRUE(anonymous.header("Location").starts_with("/login?redirect=")) << anonymous.header("Location");
}

}  // namespace
}  // namespace zb::sites
