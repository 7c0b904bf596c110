// The sources, pages and events reports: roll-up dimensions summed over the range, the live
// counts of the days the roll-up has not covered, and the entry and exit pages rebuilt from page
// views.
#include "reports/rankings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "core/db_handle.h"
#include "reports/report_data.h"
#include "reports/report_scope.h"
#include "reports_fixture.h"

namespace zb::reports {
namespace {

using reports_testing::Ev;
using reports_testing::Sess;

class RankingsTest : public reports_testing::ReportsTest {
 protected:
  ReportScope scope(int64_t site, bool bots = true, std::string from = "2024-05-01",
                    std::string to = "2024-05-07") {
    return report_scope(db.get(), site, from, to, bots);
  }
  static std::string keys(const tmpl::Value& list) {
    std::string out;
    for (const auto& row : list.as_list()) {
      if (!out.empty()) out += " ";
      const tmpl::Value* k = row.find("dim_key");
      if (!k) k = row.find("key");
      out += k->as_text() + "=" + std::to_string(row.find("pv")->as_int()) + "/" +
             std::to_string(row.find("uv")->as_int());
    }
    return out;
  }
};

TEST_F(RankingsTest, SourcesBucketChannelsAndSumKeywordsOverTheRange) {
  const int64_t site = aliceSite;
  dim(site, "2024-05-02", "channel", "direct", 30, 20);
  dim(site, "2024-05-03", "channel", "direct", 10, 5);
  dim(site, "2024-05-02", "channel", "organic_search", 25, 9);
  dim(site, "2024-05-02", "channel", "bot", 10, 1);
  dim(site, "2024-05-02", "channel", "referral", 5, 5);
  dim(site, "2024-04-30", "channel", "referral", 99, 99);  // outside the range
  dim(site, "2024-05-02", "search_keyword", "zembrite", 7, 3);
  dim(site, "2024-05-04", "search_keyword", "zembrite", 2, 2);
  dim(site, "2024-05-02", "search_keyword_all", "crawler", 50, 1);
  // Live events never stand in for sources.
  event({.site = bobSite, .ts = at("2024-05-02"), .channel = "social"});

  DataMap on, off, none;
  sources_data(on, scope(site), sites::UsageQuota{});
  EXPECT_EQ(on["Human"].as_int(), 45);
  EXPECT_EQ(on["Search"].as_int(), 25);
  EXPECT_EQ(on["Bot"].as_int(), 10);
  EXPECT_EQ(on["NonBot"].as_int(), 70);
  EXPECT_EQ(keys(on["Channels"]), "direct=40/25 organic_search=25/9 bot=10/1 referral=5/5");
  std::string buckets;
  for (const auto& c : on["Channels"].as_list()) buckets += c.find("bucket")->as_text() + " ";
  EXPECT_EQ(buckets, "human search bot human ");
  EXPECT_EQ(keys(on["Keywords"]), "zembrite=9/5");
  EXPECT_TRUE(on["ExcludeBots"].as_bool());

  sources_data(off, scope(site, false), sites::UsageQuota{});
  EXPECT_EQ(keys(off["Channels"]), keys(on["Channels"]));
  EXPECT_EQ(keys(off["Keywords"]), "crawler=50/1");

  sources_data(none, scope(bobSite), sites::UsageQuota{});
  EXPECT_EQ(none["Channels"].as_list().size(), 0u);
  EXPECT_EQ(none["NonBot"].as_int(), 0);
}

TEST_F(RankingsTest, TopPagesFromTheRollUpForTheDaysItCoversLiveForTheOthers) {
  dim(aliceSite, "2024-05-02", "page", "/a", 5, 2);
  dim(aliceSite, "2024-05-03", "page", "/a", 5, 3);
  dim(aliceSite, "2024-05-03", "page", "/b", 20, 1);
  close_days(aliceSite, "2024-05-05");
  // A page view of a day the roll-up has counted is its count's; one of a day it has not reached
  // counts live, beside the stored rows.
  event({.site = aliceSite, .ts = at("2024-05-02"), .path = "/live"});
  event({.site = aliceSite, .ts = at("2024-05-06"), .vid = "v9", .path = "/a"});
  DataMap rolled;
  pages_data(rolled, scope(aliceSite), sites::UsageQuota{});
  EXPECT_EQ(keys(rolled["TopPages"]), "/b=20/1 /a=11/6");

  // A new site: live page views of the window, bots left out, case kept apart.
  const int64_t fresh = add_site(alice, "fresh");
  for (auto [path, vid] : {std::pair{"/x", "v1"}, {"/x", "v2"}, {"/x", "v2"}, {"/X", "v1"}, {"", "v1"}})
    event({.site = fresh, .ts = at("2024-05-03"), .vid = vid, .path = path});
  event({.site = fresh, .ts = at("2024-05-03"), .path = "/x", .bot = true});
  event({.site = fresh, .type = "click", .ts = at("2024-05-03"), .path = "/click"});
  event({.site = fresh, .ts = at("2024-05-09"), .path = "/later"});
  DataMap live, with_bots;
  pages_data(live, scope(fresh), sites::UsageQuota{});
  EXPECT_EQ(keys(live["TopPages"]), "/x=3/2 /X=1/1");
  pages_data(with_bots, scope(fresh, false), sites::UsageQuota{});
  EXPECT_EQ(keys(with_bots["TopPages"]), "/x=4/2 /X=1/1");
}

TEST_F(RankingsTest, EntryAndExitPagesOfUncoveredDaysFromTheSessionsElseRebuiltListByList) {
  // The roll-up counted the days before 4 May: entries on 2 May and no exits at all, which is
  // the answer for those days. The sessions of 2 May are its count's; those of 5 May count.
  dim(aliceSite, "2024-05-02", "entry", "/in", 3, 2);
  close_days(aliceSite, "2024-05-04");
  session({.site = aliceSite, .sid = "s0", .started = at("2024-05-02"), .landing = "/l0", .exit = "/gone"});
  session({.site = aliceSite, .sid = "s1", .started = at("2024-05-05"), .landing = "/l1", .exit = "/out"});
  session({.site = aliceSite,
           .sid = "s2",
           .started = at("2024-05-05"),
           .vid = "v2",
           .landing = "/in",
           .exit = "/out"});
  session({.site = aliceSite, .sid = "s3", .started = at("2024-05-05"), .landing = "/l3", .exit = "/bye"});
  auto [entries, exits] = loadEntryExitDims(scope(aliceSite));
  EXPECT_EQ(keys(rank_value(entries)), "/in=4/3 /l1=1/1 /l3=1/1");
  EXPECT_EQ(keys(rank_value(exits)), "/out=2/2 /bye=1/1");

  // No session rows for the days after: both lists of those days are rebuilt from their page
  // views.
  const int64_t site = add_site(alice, "rebuilt");
  dim(site, "2024-05-02", "entry", "/in", 3, 2);
  close_days(site, "2024-05-04");
  event({.site = site, .ts = at("2024-05-02", 1), .vid = "v1", .sid = "S0", .path = "/counted"});
  event({.site = site, .ts = at("2024-05-05", 1), .vid = "v1", .sid = "S1", .path = "/a"});
  event({.site = site, .ts = at("2024-05-05", 2), .vid = "v1", .sid = "S1", .path = "/b"});
  auto [kept, rebuilt] = loadEntryExitDims(scope(site));
  EXPECT_EQ(keys(rank_value(kept)), "/in=3/2 /a=1/1");
  EXPECT_EQ(keys(rank_value(rebuilt)), "/b=1/1");
}

TEST_F(RankingsTest, RebuiltEntriesAndExitsFollowEachSessionsPageViews) {
  // S1 (/a, /b), S2 (/a), S3 (/c, /a) of visitors V1, V1, V2, written out of order.
  const int64_t site = aliceSite;
  const std::string d = "2024-05-02";
  event({.site = site, .ts = at(d, 5), .vid = "V2", .sid = "S3", .path = "/a"});
  event({.site = site, .ts = at(d, 1), .vid = "V1", .sid = "S1", .path = "/a"});
  event({.site = site, .ts = at(d, 4), .vid = "V2", .sid = "S3", .path = "/c"});
  event({.site = site, .ts = at(d, 2), .vid = "V1", .sid = "S1", .path = "/b"});
  event({.site = site, .ts = at(d, 3), .vid = "V1", .sid = "S2", .path = "/a"});
  event({.site = site, .ts = at(d, 3), .vid = "V9", .sid = "", .path = "/nosession"});
  event({.site = site, .type = "click", .ts = at(d, 6), .vid = "V2", .sid = "S3", .path = "/clicked"});
  auto [entries, exits] = deriveEntryExitFromEvents(scope(site));
  EXPECT_EQ(keys(rank_value(entries)), "/a=2/1 /c=1/1");
  EXPECT_EQ(keys(rank_value(exits)), "/a=2/2 /b=1/1");
  // With nothing in the roll-up or the sessions table, the pages report shows the same.
  DataMap data;
  pages_data(data, scope(site), sites::UsageQuota{});
  EXPECT_EQ(keys(data["Entries"]), "/a=2/1 /c=1/1");
  EXPECT_EQ(keys(data["Exits"]), "/a=2/2 /b=1/1");
}

// A ranking reads the roll-up's rows as its covering index holds them: the database makes no
// temporary table and sorts nothing, however many days and keys the range holds (grouping the
// 500-character keys in a temporary table cost several times the read itself).
TEST_F(RankingsTest, RankingsPutNoRowThroughATemporaryTableOrASort) {
  for (int day = 1; day <= 7; ++day) {
    for (int k = 0; k < 30; ++k)
      dim(aliceSite, fmt::format("2024-05-{:02}", day), "page", fmt::format("/p{}", k), k % 7 + day, 1);
  }
  reports_testing::OneConnection one(testDb->fullConfig());
  auto rank = [&] {
    return load_dim(report_scope(&one.db(), aliceSite, "2024-05-01", "2024-05-07", true), "page", 50);
  };
  ASSERT_EQ(rank().size(), 30u);  // the statement prepared once before it is counted
  std::vector<RankRow> rows;
  const auto added =
      one.added({"Created_tmp_tables", "Created_tmp_disk_tables", "Sort_rows", "Sort_scan", "Sort_range"},
                [&] { rows = rank(); });
  for (const auto& [name, n] : added) EXPECT_EQ(n, 0) << name;
  ASSERT_EQ(rows.size(), 30u);
  // /p6, /p13, /p20 and /p27 have 6 + day a day, 70 over the week: equal counts in key order.
  EXPECT_EQ(rows[0].dim_key, "/p13");
  EXPECT_EQ(rows[0].pv, 70);
  EXPECT_EQ(rows[1].dim_key, "/p20");
  EXPECT_EQ(rows[2].dim_key, "/p27");
  EXPECT_EQ(rows[3].dim_key, "/p6");
}

// A range of a site of many keys a day, more than the top lists its days are first read with, is
// ranked to the same rows, ties and trailing blanks included.
TEST_F(RankingsTest, ARangeOfManyKeysIsRankedAlike) {
  for (const char* day : {"2024-05-02", "2024-05-03"})
    exec_args(fmt::format("INSERT INTO zb_stats_dim_daily (site_id, day, dim_type, dim_key, pv, uv) "
                          "SELECT ?, '{}', 'page', CONCAT('/p', seq), seq % 97, 1 FROM seq_1_to_12000",
                          day),
              {aliceSite});
  dim(aliceSite, "2024-05-04", "page", "/p96 ", 1, 1);  // trailing blanks: the same key
  const std::vector<RankRow> rows = load_dim(scope(aliceSite), "page", 3);
  ASSERT_EQ(rows.size(), 3u);
  // 96 a day for /p96, /p193, ... /p11931: twice over the range, /p96 once more; then key order.
  EXPECT_EQ(fmt::format("{}={}/{} {}={}/{} {}={}/{}", rows[0].dim_key, rows[0].pv, rows[0].uv,
                        rows[1].dim_key, rows[1].pv, rows[1].uv, rows[2].dim_key, rows[2].pv, rows[2].uv),
            "/p96=193/3 /p10087=192/2 /p10184=192/2");
}

TEST(TopPathAggs, MostSessionsFirstThenPathInByteOrder) {
  std::map<std::string, pathAgg> aggs;
  aggs["/b"] = {2, {"v1", "v2"}};
  aggs["/a"] = {2, {"v1"}};
  aggs["/B"] = {2, {}};
  aggs["/z"] = {5, {"v3"}};
  aggs["/c"] = {1, {"v1"}};
  auto rows = topPathAggs(aggs, 4);
  std::string got;
  for (const auto& r : rows) got += r.dim_key + ":" + std::to_string(r.pv) + ":" + std::to_string(r.uv) + " ";
  EXPECT_EQ(got, "/z:5:1 /B:2:0 /a:2:1 /b:2:2 ");
  EXPECT_EQ(topPathAggs(aggs, 0).size(), 5u);
}

TEST_F(RankingsTest, EventsFromTheRollUpElseLiveFilteredByExactName) {
  close_days(aliceSite, "2024-05-08");
  dim(aliceSite, "2024-05-02", "event", "signup", 4, 3);
  dim(aliceSite, "2024-05-02", "event", "download", 9, 1);
  dim(aliceSite, "2024-05-02", "event_all", "signup", 6, 4);
  DataMap all, only, wrong_case, with_bots;
  events_data(all, scope(aliceSite), "");
  EXPECT_EQ(keys(all["Events"]), "download=9/1 signup=4/3");
  EXPECT_EQ(all["FilterName"].as_text(), "");
  events_data(only, scope(aliceSite), "signup");
  EXPECT_EQ(keys(only["Events"]), "signup=4/3");
  EXPECT_EQ(only["FilterName"].as_text(), "signup");
  events_data(wrong_case, scope(aliceSite), "Signup");
  EXPECT_EQ(wrong_case["Events"].as_list().size(), 0u);
  events_data(with_bots, scope(aliceSite, false), "");
  EXPECT_EQ(keys(with_bots["Events"]), "signup=6/4");

  const int64_t fresh = add_site(alice, "fresh-events");
  for (auto type : {"custom", "track", "event", "click", "pageview"})
    event({.site = fresh, .type = type, .ts = at("2024-05-03"), .name = "go"});
  event({.site = fresh, .type = "custom", .ts = at("2024-05-03"), .vid = "v2", .name = "go"});
  event({.site = fresh, .type = "custom", .ts = at("2024-05-03"), .bot = true, .name = "bot-go"});
  DataMap live;
  events_data(live, scope(fresh), "");
  EXPECT_EQ(keys(live["Events"]), "go=4/2");
}

}  // namespace
}  // namespace zb::reports
