// The report page frame on the page base of the user panel.
#include <gtest/gtest.h>

#include "core/page/page_record.h"
#include "reports/report_page.h"
#include "sites/site_context.h"
#include "support/sites/sites_fixture.h"
#include "util/url.h"

namespace zb::reports {
namespace {

class ReportFrameTest : public test::SitesTest {
 protected:
  void SetUp() override {
    SitesTest::SetUp();
    if (HasFatalFailure()) return;
    // Alice's sites with ids 3, 7, 9 and 11. The lists below hold three, so the one added with
    // true is left out of them.
    add_site(alice, "three", false, 3);
    add_site(alice, "seven", false, 7);
    add_site(alice, "nine", false, 9);
    add_site(alice, "gone", true, 11);
  }
  static http::Request make_request(const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.path = "/user/pages";
    // The raw and the parsed query are filled from the same string, so both agree.
    r.raw_query = query;
    r.query = util::parse_query(query);
    return r;
  }
  core::SessionUser alice_user() const {
    core::SessionUser u;
    u.UserID = alice.id;
    u.Username = "alice";
    return u;
  }
};

TEST_F(ReportFrameTest, FrameAndPageBase) {
  http::Response w;
  // site_ref picks site 7 out of Alice's three and spans three days.
  http::Request r = make_request("site_ref=" + ref(7) + "&day_from=2024-05-01&day_to=2024-05-03");
  sites::UserSiteContext ctx = sites::resolveUserSiteCtx(w, r, alice.id);
  core::TemplateData d = core::baseTemplateUser(r, alice_user());
  // The panel's page base lists the sites through the loader the routes installed.
  ASSERT_TRUE(d.UserSites.has_value());
  EXPECT_EQ(d.UserSites->size(), 3u);
  // Copies the site and the days of ctx into the page base and names the active page.
  apply_report_frame(d, ctx, "nav_pages", "pages");
  EXPECT_EQ(d.ActiveSiteRef, ref(7));
  EXPECT_EQ(d.DayFrom, "2024-05-01");
  EXPECT_EQ(d.DayTo, "2024-05-03");
  EXPECT_TRUE(d.ShowDayRangeNav);
  EXPECT_EQ(d.CurrentPage, "pages");
  EXPECT_TRUE(d.Title.starts_with("Pages - ")) << d.Title;
  const auto& data = *d.Data;
  EXPECT_EQ(data.at("SiteID").as_int(), 7);
  EXPECT_EQ(data.at("SiteRef").as_text(), ref(7));
  EXPECT_EQ(data.at("Sites").as_list().size(), 3u);
  // Day carries the start of the range.
  EXPECT_EQ(data.at("Day").as_text(), "2024-05-01");
  EXPECT_TRUE(data.at("IsRange").as_bool());

  core::TemplateData realtime = core::baseTemplateUser(r, alice_user());
  // The trailing false leaves Day and IsRange out of the data and hides the day-range bar.
  apply_report_frame(realtime, ctx, "nav_realtime", "realtime", false);
  EXPECT_FALSE(realtime.Data->contains("Day"));
  EXPECT_FALSE(realtime.Data->contains("IsRange"));
  // The realtime figures cover the last minutes whatever the range: no day-range bar.
  EXPECT_FALSE(realtime.ShowDayRangeNav);
}

}  // namespace
}  // namespace zb::reports
