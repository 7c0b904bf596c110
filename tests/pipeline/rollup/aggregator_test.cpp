// The aggregation pass against the real MariaDB: one fixture of three days of traffic, every
// statistics row it must produce, and a second pass that changes nothing.
#include "pipeline/rollup/aggregator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pipeline/classify/classify.h"
#include "pipeline/event_insert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "support/db/schema_db.h"

namespace zb::pipeline {
namespace {

using db::toInt64;
using db::toStr;

constexpr int64_t kSite = 7;
constexpr int64_t kOtherSite = 8;
constexpr int64_t kSessionOnlySite = 9;

class AggregatorTest : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    test::SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    t0_ = local_midnight(now_unix());
    now_ = at(10, 30);
  }

  int64_t at(int h, int m, int days_back = 0) const {
    return add_local_days(t0_, -days_back) + h * 3600 + m * 60;
  }

  struct Ev {
    std::string sid, vid, type, name, path, channel, keyword, props;
    int64_t ts = 0;
    bool bot = false;
    int64_t site = kSite;
  };
  void add(const Ev& e) {
    EventRow r;
    r.site_id = e.site;
    r.session_id = e.sid;
    r.visitor_id = e.vid;
    r.event_type = e.type;
    r.event_name = e.name.empty() ? e.type : e.name;
    r.path = e.path;
    r.url_template = URLTemplate(e.path);
    r.channel = e.channel;
    r.search_keyword = e.keyword;
    if (e.channel == "organic_search") r.search_engine = "google";
    r.is_bot = e.bot ? 1 : 0;
    r.props_json = e.props.empty() ? "{}" : e.props;
    r.ts = e.ts;
    auto done = InsertEvent(*db, r);
    ASSERT_TRUE(done) << done.error().message;
  }
  struct Sess {
    std::string sid, vid, landing, exit;
    int64_t pages = 0, duration = 0, is_new = 0;
    std::string ip;
    int64_t started = 0;
    bool bot = false;
    int64_t site = kSite;
  };
  void session(const Sess& s) {
    auto done = db->raw_pool().exec(
        "INSERT INTO zb_sessions (site_id, visitor_id, session_id, landing_path, exit_path, page_count, "
        "duration_sec, bounce, is_bot, is_new_visitor, ip_hash, started_at, ended_at, last_heartbeat_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {s.site, s.vid, s.sid, s.landing, s.exit, s.pages, s.duration, int64_t{s.pages < 2 ? 1 : 0},
         int64_t{s.bot ? 1 : 0}, s.is_new, s.ip, s.started, s.started, s.started});
    ASSERT_TRUE(done) << done.error().message;
  }

  // Three days of one site's traffic, a second site, a site with sessions only, goals, a funnel.
  void fixture() {
    const std::string long_path = "/" + std::string(599, 'x');
    const std::vector<Ev> events = {
        {"s1", "v1", "pageview", "", "/a", "organic_search", "kw", "", at(10, 10)},
        {"s1", "v1", "pageview", "", "/b", "organic_search", "kw", "", at(10, 12)},
        {"s1", "v1", "custom", "signup", "/b", "direct", "", "", at(10, 13)},
        {"s1", "v1", "heartbeat", "", "/b", "direct", "", "", at(10, 14)},
        {"s1", "v1", "pageview", "", long_path, "direct", "", "", at(10, 20)},
        {"s2", "v2", "pageview", "", "/a", "direct", "", "", at(9, 20)},
        {"s2", "v2", "click", "", "/a", "direct", "",
         R"({"rh":50,"rw":300,"rx":100,"ry":200,"selector":"#buy","text":"Buy now","vw":1280,"x":0.5,"y":1})",
         at(9, 21)},
        {"s2", "v2", "click", "", "/a", "direct", "", R"({"selector":"#buy","text":"","x":-0.3})", at(9, 22)},
        {"s2", "v2", "click", "", "/a", "direct", "", R"({"selector":"input[type=password]","text":"x"})",
         at(9, 23)},
        {"s2", "v2", "scroll", "", "/a", "direct", "", R"({"depth":30})", at(9, 24)},
        {"s2", "v2", "scroll", "", "/a", "direct", "", R"({"depth":30})", at(9, 25)},
        {"s2", "v2", "scroll", "", "/a", "direct", "", R"({"depth":45.9})", at(9, 26)},
        {"s2", "v2", "scroll", "", "/a", "direct", "", R"({"depth":100})", at(9, 27)},
        {"s2", "v2", "scroll", "", "/a", "direct", "", R"({"depth":"120"})", at(9, 28)},
        {"s2", "v2", "scroll", "", "/b", "direct", "", R"({"depth":10})", at(9, 29)},
        {"s3", "v3", "pageview", "", "/a", "bot", "", "", at(8, 5), true},
        {"s3", "v3", "click", "", "/a", "bot", "", R"({"selector":"#buy","text":"Buy now"})", at(8, 6), true},
        {"s4", "v4", "heartbeat", "", "/a", "organic_search", "kw", "", at(8, 30)},
        {"", "v5", "track", "dl", "/c", "direct", "", "", at(7, 50)},
        {"s2", "v2", "click", "", "/a", "direct", "", R"({"selector":"#nav","text":"Home"})", at(9, 30)},
        {"s5", "v1", "pageview", "", "/a", "direct", "", "", at(12, 0, 1)},
        {"s6", "v6", "pageview", "", "/z", "referral", "", "", at(12, 0, 2)},
        {"s7", "v7", "pageview", "", "/old", "direct", "", "", at(11, 0, 3)},
        {"s8", "v8", "pageview", "", "/p8", "direct", "", "", at(9, 0), false, kOtherSite},
    };
    for (const auto& e : events) {
      add(e);
      if (HasFatalFailure()) return;
    }
    session({"s1", "v1", "/a", "/b", 3, 15, 1, "h1", at(10, 10)});
    session({"s2", "v2", "/a", "/a", 1, 0, 1, "h2", at(9, 20)});
    session({"s3", "v3", "/a", "/a", 1, 0, 1, "h3", at(8, 5), true});
    session({"s4", "v4", "/a", "/a", 0, 15, 1, "h2", at(8, 30)});
    session({"s5", "v1", "/a", "/a", 1, 0, 0, "h1", at(12, 0, 1)});
    session({"s9", "v9", "/s9", "/s9", 1, 0, 1, "h9", at(9, 0), false, kSessionOnlySite});
    // s6, s7 and s8 have no row: the pass's backfill builds them.
    exec("INSERT INTO zb_sites (id, user_id, site_key, heat_sample_rate) VALUES (7, 1, 'sk_7', 1.0)");
    goal_event_ =
        insertId("INSERT INTO zb_goals (site_id, match_type, match_value) VALUES (7, 'event', 'signup')");
    goal_page_ =
        insertId("INSERT INTO zb_goals (site_id, match_type, match_value) VALUES (7, 'url_prefix', '/a')");
    funnel_ = insertId(
        R"(INSERT INTO zb_funnels (site_id, steps_json) VALUES (7, '[{"type":"url_prefix","value":"/a"},{"type":"url_prefix","value":"/b"}]'))");
  }
  int64_t insertId(const std::string& sql) {
    auto id = db->InsertPrepared(sql);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : 0;
  }

  // Every row of a query as "a|b|c" texts, sorted.
  std::set<std::string> rows(const std::string& sql, const db::Args& args = {}) {
    auto res = db->raw_pool().query_table(sql, args);
    EXPECT_TRUE(res) << sql << ": " << (res ? "" : res.error().message);
    std::set<std::string> out;
    if (!res) return out;
    for (const auto& r : res->rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) {
        if (i > 0) line += "|";
        line +=
            std::holds_alternative<double>(r[i]) ? fmt::format("{}", std::get<double>(r[i])) : toStr(r[i]);
      }
      out.insert(line);
    }
    return out;
  }
  std::string day(int back) const { return local_day_text(at(12, 0, back)); }
  std::string hour(int h) const { return std::to_string(at(h, 0)); }

  // Every statistics row but the write times.
  std::set<std::string> everything() {
    std::set<std::string> all;
    for (const char* sql :
         {"SELECT 'h', site_id, hour_ts, bots_excluded, pv, uv_approx, ip_approx, sessions FROM "
          "zb_stats_hourly",
          "SELECT 'd', site_id, day, bots_excluded, pv, uv, ip, sessions, bounce_rate, avg_duration, "
          "new_visitors, returning_visitors FROM zb_stats_daily",
          "SELECT 'm', site_id, day, dim_type, dim_key, pv, uv FROM zb_stats_dim_daily",
          "SELECT 'g', goal_id, day, bots_excluded, conversions, sessions, uv FROM zb_goal_stats_daily",
          "SELECT 'f', funnel_id, day, step_index, users_count, channel FROM zb_funnel_stats_daily",
          "SELECT 'c', site_id, url_template, selector_hash, label, clicks, day, rect_x, rect_y, rect_w, "
          "rect_h "
          "FROM zb_element_clicks_daily",
          "SELECT 'b', site_id, url_template, viewport_bucket, x_bucket, y_bucket, clicks, day FROM "
          "zb_heat_buckets",
          "SELECT 's', site_id, url_template, day, d25, d50, d75, d100 FROM zb_scroll_depth_daily",
          "SELECT 'x', site_id, session_id, visitor_id, landing_path, page_count, is_new_visitor FROM "
          "zb_sessions"}) {
      for (auto& r : rows(sql)) all.insert(std::move(r));
    }
    return all;
  }

  int64_t t0_ = 0, now_ = 0;
  int64_t goal_event_ = 0, goal_page_ = 0, funnel_ = 0;
};

TEST_F(AggregatorTest, OnePassWritesEveryRollUpAndASecondChangesNothing) {
  fixture();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(aggregate_pass(*db, now_), 3u);

  // Every hour of today, 07:50's (a track event: no page view, its empty session one value) too;
  // the hours of the three days before, which the pass closed, are counted whole.
  const std::string past1 = std::to_string(at(12, 0, 1)), past2 = std::to_string(at(12, 0, 2)),
                    past3 = std::to_string(at(11, 0, 3));
  EXPECT_EQ(
      rows("SELECT hour_ts, bots_excluded, pv, uv_approx, ip_approx, sessions, bounces FROM zb_stats_hourly "
           "WHERE site_id = 7"),
      (std::set<std::string>{hour(7) + "|1|0|1|0|1|0", hour(7) + "|0|0|1|0|1|0", hour(8) + "|1|0|1|1|1|0",
                             hour(9) + "|1|1|1|1|1|0", hour(10) + "|1|3|1|1|1|0", hour(8) + "|0|1|2|2|2|0",
                             hour(9) + "|0|1|1|1|1|0", hour(10) + "|0|3|1|1|1|0", past1 + "|1|1|1|1|1|0",
                             past1 + "|0|1|1|1|1|0", past2 + "|1|1|1|0|1|0", past2 + "|0|1|1|0|1|0",
                             past3 + "|1|1|1|0|1|0", past3 + "|0|1|1|0|1|0"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zb_stats_hourly WHERE site_id = 9"), std::set<std::string>{"0"});

  // Today's event sessions count the empty session id as one value (the track event has none).
  EXPECT_EQ(rows("SELECT site_id, day, bots_excluded, pv, uv, ip, sessions, bounce_rate, avg_duration, "
                 "new_visitors, returning_visitors FROM zb_stats_daily"),
            (std::set<std::string>{
                "7|" + day(0) + "|1|4|4|2|4|0.5|10|3|1", "7|" + day(0) + "|0|5|5|3|5|0.6|7.5|4|1",
                "7|" + day(1) + "|1|1|1|1|1|1|0|0|1",    "7|" + day(1) + "|0|1|1|1|1|1|0|0|1",
                "7|" + day(2) + "|1|1|1|0|1|1|0|1|0",    "7|" + day(2) + "|0|1|1|0|1|1|0|1|0",
                "7|" + day(3) + "|1|1|1|0|1|1|0|1|0",    "7|" + day(3) + "|0|1|1|0|1|1|0|1|0",
                "8|" + day(0) + "|1|1|1|0|1|1|0|1|0",    "8|" + day(0) + "|0|1|1|0|1|1|0|1|0",
                "8|" + day(1) + "|1|0|0|0|0|0|0|0|0",    "8|" + day(1) + "|0|0|0|0|0|0|0|0|0",
                "8|" + day(2) + "|1|0|0|0|0|0|0|0|0",    "8|" + day(2) + "|0|0|0|0|0|0|0|0|0",
                "9|" + day(0) + "|1|0|0|1|1|1|0|1|0",    "9|" + day(0) + "|0|0|0|1|1|1|0|1|0",
                "9|" + day(1) + "|1|0|0|0|0|0|0|0|0",    "9|" + day(1) + "|0|0|0|0|0|0|0|0|0",
                "9|" + day(2) + "|1|0|0|0|0|0|0|0|0",    "9|" + day(2) + "|0|0|0|0|0|0|0|0|0"}));

  const std::string long_key = "/" + std::string(499, 'x');
  const std::string d0 = day(0), d1 = day(1), d2 = day(2), d3 = day(3);
  EXPECT_EQ(rows("SELECT day, dim_type, dim_key, pv, uv FROM zb_stats_dim_daily WHERE site_id = 7"),
            (std::set<std::string>{d0 + "|page|/a|2|2",
                                   d0 + "|page|/b|1|1",
                                   d0 + "|page|" + long_key + "|1|1",
                                   d0 + "|search_keyword|kw|2|2",
                                   d0 + "|event|signup|1|1",
                                   d0 + "|event|dl|1|1",
                                   d0 + "|entry|/a|3|3",
                                   d0 + "|exit|/a|2|2",
                                   d0 + "|exit|/b|1|1",
                                   d0 + "|channel|organic_search|2|2",
                                   d0 + "|channel|direct|2|3",
                                   d0 + "|channel|bot|1|1",
                                   d0 + "|page_all|/a|3|3",
                                   d0 + "|page_all|/b|1|1",
                                   d0 + "|page_all|" + long_key + "|1|1",
                                   d0 + "|search_keyword_all|kw|2|2",
                                   d0 + "|event_all|signup|1|1",
                                   d0 + "|event_all|dl|1|1",
                                   d0 + "|entry_all|/a|4|4",
                                   d0 + "|exit_all|/a|3|3",
                                   d0 + "|exit_all|/b|1|1",
                                   d0 + "|device|unknown|3|3",
                                   d0 + "|device_all|unknown|4|4",
                                   d1 + "|page|/a|1|1",
                                   d1 + "|entry|/a|1|1",
                                   d1 + "|exit|/a|1|1",
                                   d1 + "|channel|direct|1|1",
                                   d1 + "|page_all|/a|1|1",
                                   d1 + "|entry_all|/a|1|1",
                                   d1 + "|exit_all|/a|1|1",
                                   d1 + "|device|unknown|1|1",
                                   d1 + "|device_all|unknown|1|1",
                                   d2 + "|page|/z|1|1",
                                   d2 + "|entry|/z|1|1",
                                   d2 + "|exit|/z|1|1",
                                   d2 + "|channel|referral|1|1",
                                   d2 + "|page_all|/z|1|1",
                                   d2 + "|entry_all|/z|1|1",
                                   d2 + "|exit_all|/z|1|1",
                                   d2 + "|device|unknown|1|1",
                                   d2 + "|device_all|unknown|1|1",
                                   d3 + "|page|/old|1|1",
                                   d3 + "|entry|/old|1|1",
                                   d3 + "|exit|/old|1|1",
                                   d3 + "|channel|direct|1|1",
                                   d3 + "|page_all|/old|1|1",
                                   d3 + "|entry_all|/old|1|1",
                                   d3 + "|exit_all|/old|1|1",
                                   d3 + "|device|unknown|1|1",
                                   d3 + "|device_all|unknown|1|1"}));

  // The backfill built the sessions that had no row before the roll-ups ran.
  EXPECT_EQ(
      rows("SELECT site_id, session_id, landing_path, page_count, is_new_visitor FROM zb_sessions WHERE "
           "session_id IN ('s6', 's7', 's8')"),
      (std::set<std::string>{"7|s6|/z|1|1", "7|s7|/old|1|1", "8|s8|/p8|1|1"}));

  EXPECT_EQ(rows("SELECT goal_id, day, bots_excluded, conversions, sessions, uv FROM zb_goal_stats_daily"),
            (std::set<std::string>{
                fmt::format("{}|{}|1|1|3|3", goal_event_, d0), fmt::format("{}|{}|0|1|4|4", goal_event_, d0),
                fmt::format("{}|{}|1|2|3|3", goal_page_, d0), fmt::format("{}|{}|0|3|4|4", goal_page_, d0)}));
  const int64_t di = DayInt(d0);
  EXPECT_EQ(rows("SELECT funnel_id, day, step_index, users_count, channel FROM zb_funnel_stats_daily"),
            (std::set<std::string>{
                fmt::format("{}|{}|0|2|nobot", funnel_, di), fmt::format("{}|{}|1|1|nobot", funnel_, di),
                fmt::format("{}|{}|0|3|all", funnel_, di), fmt::format("{}|{}|1|1|all", funnel_, di)}));

  // The password click is dropped, the bot click never counts; the box comes from the wide
  // viewport; at rate 1 every counted click is in the grid.
  EXPECT_EQ(
      rows("SELECT url_template, selector_hash, label, clicks, day, rect_x, rect_y, rect_w, rect_h FROM "
           "zb_element_clicks_daily WHERE site_id = 7"),
      (std::set<std::string>{fmt::format("/a|{}|Buy now|2|{}|100|200|300|50", SelectorHash("#buy"), di),
                             fmt::format("/a|{}|Home|1|{}|0|0|0|0", SelectorHash("#nav"), di)}));
  EXPECT_EQ(
      rows("SELECT url_template, viewport_bucket, x_bucket, y_bucket, clicks, day FROM zb_heat_buckets"),
      (std::set<std::string>{fmt::format("/a|default|10|19|1|{}", di),
                             fmt::format("/a|default|0|0|2|{}", di)}));
  // 30 twice counts once; 45.9 reads as 45; "120" counts in d100 beside 100; a depth of 10 alone
  // still gives its template a row.
  EXPECT_EQ(rows("SELECT url_template, day, d25, d50, d75, d100 FROM zb_scroll_depth_daily"),
            (std::set<std::string>{fmt::format("/a|{}|2|0|0|2", di), fmt::format("/b|{}|0|0|0|0", di)}));

  const auto first = everything();
  EXPECT_EQ(aggregate_pass(*db, now_), 3u);
  EXPECT_EQ(everything(), first);
}

// Keys and hours that only bots have exist for all traffic and not with bots left out.
TEST_F(AggregatorTest, WhatOnlyBotsHaveHasNoBotsExcludedRows) {
  add({"b1", "vb", "pageview", "", "/only-bot", "organic_search", "botkw", "", at(9, 0), true});
  add({"b1", "vb", "custom", "botev", "/only-bot", "organic_search", "botkw", "", at(9, 1), true});
  add({"h1", "vh", "pageview", "", "/a", "direct", "", "", at(10, 0)});
  session({"b1", "vb", "/only-bot", "/only-bot", 1, 0, 1, "hb", at(9, 0), true});
  session({"h1", "vh", "/a", "/a", 1, 0, 1, "hh", at(10, 0)});
  EXPECT_EQ(aggregate_pass(*db, now_), 1u);
  EXPECT_EQ(rows("SELECT hour_ts, bots_excluded, pv FROM zb_stats_hourly"),
            (std::set<std::string>{hour(9) + "|0|1", hour(10) + "|0|1", hour(10) + "|1|1"}));
  const std::string d0 = day(0);
  EXPECT_EQ(rows("SELECT dim_type, dim_key, pv, uv FROM zb_stats_dim_daily WHERE day = ?", {d0}),
            (std::set<std::string>{"page|/a|1|1", "entry|/a|1|1", "exit|/a|1|1", "channel|direct|1|1",
                                   "channel|organic_search|1|1", "page_all|/a|1|1", "page_all|/only-bot|1|1",
                                   "search_keyword_all|botkw|1|1", "event_all|botev|1|1", "entry_all|/a|1|1",
                                   "entry_all|/only-bot|1|1", "exit_all|/a|1|1", "exit_all|/only-bot|1|1",
                                   "device|unknown|1|1", "device_all|unknown|2|2"}));
  EXPECT_EQ(rows("SELECT bots_excluded, pv, uv, ip, sessions FROM zb_stats_daily WHERE day = ?", {d0}),
            (std::set<std::string>{"1|1|1|1|1", "0|2|2|2|2"}));
}

// A day's dimension rows are written whole: keys the events no longer have are gone, in the
// types that still have keys and in those left without any; other days and sites keep theirs.
TEST_F(AggregatorTest, KeysTheDayNoLongerHasAreRemoved) {
  add({"h1", "vh", "pageview", "", "/a", "direct", "", "", at(10, 0)});
  session({"h1", "vh", "/a", "/a", 1, 0, 1, "hh", at(10, 0)});
  const std::string d0 = day(0), d6 = day(6);
  for (const auto& [site, d, type, key] :
       std::vector<std::tuple<int64_t, std::string, std::string, std::string>>{
           {kSite, d0, "page", "/gone"},
           {kSite, d0, "event_all", "gone"},
           {kSite, d6, "page", "/kept"},
           {kOtherSite, d0, "page", "/kept"}}) {
    auto done = db->raw_pool().exec(
        "INSERT INTO zb_stats_dim_daily (site_id, day, dim_type, dim_key, pv, uv) VALUES (?, ?, ?, ?, 5, 5)",
        {site, d, type, key});
    ASSERT_TRUE(done) << done.error().message;
  }
  EXPECT_EQ(aggregate_pass(*db, now_), 1u);
  EXPECT_EQ(rows("SELECT site_id, day, dim_type, dim_key, pv, uv FROM zb_stats_dim_daily"),
            (std::set<std::string>{"7|" + d0 + "|page|/a|1|1", "7|" + d0 + "|entry|/a|1|1",
                                   "7|" + d0 + "|exit|/a|1|1", "7|" + d0 + "|channel|direct|1|1",
                                   "7|" + d0 + "|page_all|/a|1|1", "7|" + d0 + "|entry_all|/a|1|1",
                                   "7|" + d0 + "|exit_all|/a|1|1", "7|" + d0 + "|device|unknown|1|1",
                                   "7|" + d0 + "|device_all|unknown|1|1", "7|" + d6 + "|page|/kept|5|5",
                                   "8|" + d0 + "|page|/kept|5|5"}));
}

TEST_F(AggregatorTest, AStoredBoxAndLabelSurviveAPassWithoutThem) {
  exec("INSERT INTO zb_sites (id, user_id, site_key, heat_sample_rate) VALUES (7, 1, 'sk_7', 0.000001)");
  add({"s1", "v1", "click", "", "/a", "direct", "",
       R"({"rh":50,"rw":300,"rx":100,"ry":200,"selector":"#buy","text":"Buy","vw":1280})", at(9, 0)});
  aggregate_pass(*db, now_);
  // A later pass sees only a narrow viewport and no text: count replaced, box and label kept.
  exec("DELETE FROM " + EventTableForUnix(at(9, 0)));
  add({"s1", "v1", "click", "", "/a", "direct", "",
       R"({"rh":50,"rw":300,"rx":1,"ry":2,"selector":"#buy","vw":800})", at(9, 1)});
  add({"s1", "v1", "click", "", "/a", "direct", "", R"({"selector":"#buy"})", at(9, 2)});
  aggregate_pass(*db, now_);
  EXPECT_EQ(rows("SELECT label, clicks, rect_x, rect_y, rect_w, rect_h FROM zb_element_clicks_daily"),
            std::set<std::string>{"Buy|2|100|200|300|50"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zb_heat_buckets"), std::set<std::string>{"0"});
}

TEST_F(AggregatorTest, NarrowWindowsHaveTheirOwnGridAndFillInMissingBoxes) {
  exec("INSERT INTO zb_sites (id, user_id, site_key, heat_sample_rate) VALUES (7, 1, 'sk_7', 1)");
  // A phone's click: its box (3 per-mille high, as on a long page) is kept, its cell lies on the
  // narrow grid; a click of unknown width counts on the default grid.
  add({"s1", "v1", "click", "", "/a", "direct", "",
       R"({"rh":3,"rw":300,"rx":10,"ry":20,"selector":"#buy","vw":390,"x":0.5,"y":0.5})", at(9, 0)});
  add({"s1", "v1", "click", "", "/a", "direct", "", R"({"selector":"#other","x":0.1,"y":0.1})", at(9, 1)});
  aggregate_pass(*db, now_);
  EXPECT_EQ(
      rows("SELECT clicks, rect_x, rect_y, rect_w, rect_h FROM zb_element_clicks_daily WHERE rect_w > 0"),
      std::set<std::string>{"1|10|20|300|3"});
  EXPECT_EQ(rows("SELECT viewport_bucket, x_bucket, y_bucket, clicks FROM zb_heat_buckets"),
            (std::set<std::string>{"narrow|10|10|1", "default|2|2|1"}));

  // A desktop click replaces the phone's box; a phone's box after it does not replace it.
  add({"s1", "v2", "click", "", "/a", "direct", "",
       R"({"rh":40,"rw":200,"rx":100,"ry":200,"selector":"#buy","vw":1280,"x":0.5,"y":0.5})", at(9, 2)});
  aggregate_pass(*db, now_);
  add({"s1", "v3", "click", "", "/a", "direct", "",
       R"({"rh":5,"rw":500,"rx":1,"ry":2,"selector":"#buy","vw":390,"x":0.5,"y":0.5})", at(9, 3)});
  aggregate_pass(*db, now_);
  EXPECT_EQ(
      rows("SELECT clicks, rect_x, rect_y, rect_w, rect_h FROM zb_element_clicks_daily WHERE rect_w > 0"),
      std::set<std::string>{"3|100|200|200|40"});
  EXPECT_EQ(rows("SELECT viewport_bucket, x_bucket, y_bucket, clicks FROM zb_heat_buckets"),
            (std::set<std::string>{"narrow|10|10|2", "default|2|2|1", "default|10|10|1"}));
}

TEST_F(AggregatorTest, SiteListsAreBoundedAndSessionSitesFollow) {
  // 600 sites with events, 10 more with sessions only, one site in both lists.
  std::string values;
  for (int site = 1; site <= 600; ++site) {
    if (!values.empty()) values += ",";
    values += fmt::format("({}, 'pageview', {})", site, at(9, 0));
  }
  ASSERT_TRUE(EnsureEventTable(*db, EventTableForUnix(at(9, 0))));
  exec("INSERT INTO " + EventTableForUnix(at(9, 0)) + " (site_id, event_type, ts) VALUES " + values);
  for (int site = 601; site <= 610; ++site) session({"s", "v", "/", "/", 1, 0, 1, "", at(9, 0), false, site});
  session({"s", "v", "/", "/", 1, 0, 1, "", at(9, 0), false, 1});
  session({"old", "v", "/", "/", 1, 0, 1, "", at(9, 0, 4), false, 700});  // before the activity window

  auto sites = list_active_sites(*db, add_local_days(now_, -3), 500);
  ASSERT_TRUE(sites) << sites.error().message;
  ASSERT_GE(sites->size(), 500u);
  const bool one_listed = std::find(sites->begin(), sites->begin() + 500, 1) != sites->begin() + 500;
  std::set<int64_t> distinct(sites->begin(), sites->end());
  EXPECT_EQ(distinct.size(), one_listed ? 510u : 511u);
  for (int site = 601; site <= 610; ++site) EXPECT_TRUE(distinct.contains(site)) << site;
  EXPECT_FALSE(distinct.contains(700));
  EXPECT_EQ(std::count_if(sites->begin(), sites->begin() + 500, [](int64_t s) { return s >= 1 && s <= 600; }),
            500);
}

// Each pass closes up to four of a site's past days from its first event on (their hours, days
// and dimensions counted whole) and records how far it got; a site whose roll-up stopped days ago
// and has had no traffic since is visited too.
TEST_F(AggregatorTest, PassesClosePastDaysAndVisitSitesLeftBehind) {
  add({"a", "va", "pageview", "", "/a", "direct", "", "", at(12, 0, 6)});
  add({"b", "vb", "pageview", "", "/b", "direct", "", "", at(9, 0)});
  add({"c", "vc", "pageview", "", "/c", "direct", "", "", at(12, 0, 5), false, kOtherSite});
  ASSERT_FALSE(HasFatalFailure());
  exec("INSERT INTO zb_rollup_sites (site_id, closed_before, rolled_at) VALUES (8, '" + day(6) + "', 1)");
  auto closed = [&](int64_t site) {
    return rows("SELECT closed_before, rolled_at FROM zb_rollup_sites WHERE site_id = ?", {site});
  };

  EXPECT_EQ(aggregate_pass(*db, now_), 2u);
  const std::string rolled = std::to_string(now_);
  EXPECT_EQ(closed(kSite), std::set<std::string>{day(2) + "|" + rolled});
  EXPECT_EQ(closed(kOtherSite), std::set<std::string>{day(1) + "|" + rolled});
  EXPECT_EQ(
      rows("SELECT site_id, hour_ts, pv FROM zb_stats_hourly WHERE bots_excluded = 1 AND hour_ts < ?", {t0_}),
      (std::set<std::string>{fmt::format("7|{}|1", at(12, 0, 6)), fmt::format("8|{}|1", at(12, 0, 5))}));
  EXPECT_EQ(rows("SELECT site_id, day, pv FROM zb_stats_daily WHERE bots_excluded = 1 AND pv > 0"),
            (std::set<std::string>{"7|" + day(6) + "|1", "7|" + day(0) + "|1", "8|" + day(5) + "|1"}));
  EXPECT_EQ(rows("SELECT site_id, day, dim_key FROM zb_stats_dim_daily WHERE dim_type = 'page'"),
            (std::set<std::string>{"7|" + day(6) + "|/a", "7|" + day(0) + "|/b", "8|" + day(5) + "|/c"}));

  // The next pass closes the rest of the site's days; the quiet site has nothing left behind.
  EXPECT_EQ(aggregate_pass(*db, now_ + 60), 1u);
  EXPECT_EQ(closed(kSite), std::set<std::string>{day(0) + "|" + std::to_string(now_ + 60)});
  EXPECT_EQ(closed(kOtherSite), std::set<std::string>{day(1) + "|" + rolled});

  // A mark of a closed day is counted again and cleared; one of a day not closed is cleared.
  add({"d", "vd", "pageview", "", "/d", "direct", "", "", at(13, 0, 6)});
  exec("INSERT INTO zb_rollup_recount (site_id, day, marks) VALUES (7, '" + day(6) + "', 3), (8, '" + day(0) +
       "', 1)");
  EXPECT_EQ(aggregate_pass(*db, now_ + 120), 2u);
  EXPECT_EQ(
      rows("SELECT pv FROM zb_stats_daily WHERE site_id = 7 AND bots_excluded = 1 AND day = ?", {day(6)}),
      std::set<std::string>{"2"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zb_rollup_recount"), std::set<std::string>{"0"});
}

// A worker's pass leaves alone the sites whose inputs are as at their last roll-up, and counts
// again every site where anything it counts has changed: the rows after that pass are those a
// pass that counts every site again writes over them. (A roll-up from empty tables is no measure
// here: a pass without the dimension history leaves the zero rows of the two days before that the
// first pass wrote, and the hours before its window.)
TEST_F(AggregatorTest, UnchangedSitesAreSkippedAndAnyChangeCountsTheSiteAgain) {
  struct Case {
    std::string name;
    std::function<void()> change;
    int64_t later = 0;   // seconds the pass after the change runs later than the usual minute
    size_t skipped = 2;  // sites left alone by the pass after the change (site 7 changes)
  };
  const std::string table = EventTableForUnix(at(10, 0));
  auto raw_event = [&](int64_t id, const std::string& path) {
    exec(
        fmt::format("INSERT INTO {} (id, site_id, session_id, visitor_id, event_type, event_name, path, "
                    "url_template, channel, ts) VALUES ({}, 7, 's1', 'v1', 'pageview', 'pageview', '{}', "
                    "'{}', 'direct', {})",
                    table, id, path, path, at(10, 25)));
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, 0, 3},
      {"a new event",
       [&] {
         add({"s1", "v1", "pageview", "", "/new", "direct", "", "", at(10, 26)});
       }},
      // As many rows and the same highest id as before: only the sum of the ids tells.
      {"an event committed late with a lower id, another erased",
       [&] {
         exec("DELETE FROM " + table +
              " WHERE site_id = 7 AND session_id = 's1' AND event_type = 'heartbeat'");
         raw_event(900, "/late");
       }},
      {"a visitor's data erased",
       [&] {
         exec("DELETE FROM " + table + " WHERE visitor_id = 'v1' AND ts >= " + std::to_string(t0_));
         exec("DELETE FROM zb_sessions WHERE visitor_id = 'v1' AND started_at >= " + std::to_string(t0_));
       }},
      {"a changed goal",
       [&] { exec(fmt::format("UPDATE zb_goals SET match_value = '/b' WHERE id = {}", goal_page_)); }},
      {"a new goal",
       [&] { exec("INSERT INTO zb_goals (site_id, match_type, match_value) VALUES (7, 'event', 'dl')"); }},
      {"a changed funnel",
       [&] {
         exec(fmt::format(R"(UPDATE zb_funnels SET steps_json = '[{{"type":"url_prefix","value":"/a"}},)"
                          R"({{"type":"event","value":"signup"}}]' WHERE id = {})",
                          funnel_));
       }},
      {"a changed heat sample rate",
       [&] { exec("UPDATE zb_sites SET heat_sample_rate = 0.000001 WHERE id = 7"); }},
      {"a changed time zone", [&] { exec("UPDATE zb_sites SET timezone = 'Asia/Kolkata' WHERE id = 7"); }},
      {"a recount mark",
       [&] {
         add({"s5", "v1", "pageview", "", "/late-day", "direct", "", "", at(13, 0, 1)});
         exec("INSERT INTO zb_rollup_recount (site_id, day, marks) VALUES (7, '" + day(1) +
              "', 1) ON DUPLICATE KEY UPDATE marks = marks + 1");
       }},
      // With the dimension history due again: site 8, remembered from a pass without the two days
      // before, and site 7, whose session row of the day before yesterday the first backfill built,
      // count again; the session-only site is left alone.
      {"the next hour", [] {}, 3600, 1},
      {"a new day", [] {}, 86400, 0},
  };
  const std::vector<std::string> stats = {
      "zb_stats_hourly",       "zb_stats_daily",   "zb_stats_dim_daily",    "zb_goal_stats_daily",
      "zb_funnel_stats_daily", "zb_heat_buckets",  "zb_scroll_depth_daily", "zb_element_clicks_daily",
      "zb_rollup_sites",       "zb_rollup_recount"};
  // Every case later than the one before, so that its first pass has the dimension history and the
  // session backfill due (their gates are the process's).
  int64_t base = now_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& t : stats) exec("DELETE FROM " + t);
    // Each case on fresh inputs (the event and session ids start again from 1).
    auto tables = listEventTables(*db);
    ASSERT_TRUE(tables) << tables.error().message;
    for (const std::string& t : *tables) exec("TRUNCATE TABLE " + t);
    for (const char* t : {"zb_sessions", "zb_sites", "zb_goals", "zb_funnels"})
      exec(std::string("TRUNCATE TABLE ") + t);
    fixture();
    raw_event(1000, "/a");  // the highest id of today's table: a later one of 900 commits late
    ASSERT_FALSE(HasFatalFailure());

    UnchangedSites unchanged;
    auto skipped_by = [&](int64_t now) {
      PassProfile profile;
      EXPECT_EQ(aggregate_pass(*db, now, nullptr, &profile, &unchanged), 3u);
      return profile.sites_skipped;
    };
    EXPECT_EQ(skipped_by(base), 0u);  // nothing remembered yet
    const auto first = everything();
    // The backfill of the first pass built today's session s8 of site 8: its new row counts the
    // site once more (site 7's built rows are of days before today, which this pass does not count).
    EXPECT_EQ(skipped_by(base + 60), 2u);
    EXPECT_EQ(everything(), first);
    EXPECT_EQ(skipped_by(base + 90), 3u);
    // A site left alone is as current as one counted again: the pass records its roll-up time.
    EXPECT_EQ(rows("SELECT DISTINCT rolled_at FROM zb_rollup_sites"),
              std::set<std::string>{std::to_string(base + 90)});

    c.change();
    ASSERT_FALSE(HasFatalFailure());
    const int64_t later = base + 120 + c.later;
    base = later + 600;
    EXPECT_EQ(skipped_by(later), c.skipped);
    const auto after = everything();
    aggregate_pass(*db, later);
    const auto expected = everything();
    std::vector<std::string> extra, missing;
    std::ranges::set_difference(after, expected, std::back_inserter(extra));
    std::ranges::set_difference(expected, after, std::back_inserter(missing));
    EXPECT_EQ(extra, std::vector<std::string>{}) << "rows the pass left that the count gives no more";
    EXPECT_EQ(missing, std::vector<std::string>{}) << "rows the count gives that the pass did not write";
  }
}

TEST(UnchangedSitesTest, AFingerprintHoldsOnlyForTheSameInputs) {
  SiteFingerprint then;
  then.hourly_start = 1000;
  then.backfilled = false;
  then.settings = "zone server";
  then.stretches = {
      {"e t:10:20", "1:5:5"}, {"e t:20:0", "2:9:15"}, {"s:10:20", "1:1:1"}, {"s:20:0", "0:0:0"}};
  struct Case {
    std::string name;
    std::function<void(SiteFingerprint&)> edit;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"the same", [](SiteFingerprint&) {}, true},
      {"fewer stretches (no past days)", [](SiteFingerprint& f) { f.stretches.erase("e t:10:20"); }, true},
      {"later hours", [](SiteFingerprint& f) { f.hourly_start = 4600; }, true},
      {"earlier hours", [](SiteFingerprint& f) { f.hourly_start = 999; }, false},
      {"other settings", [](SiteFingerprint& f) { f.settings = "zone Asia/Kolkata"; }, false},
      {"other figures", [](SiteFingerprint& f) { f.stretches["s:20:0"] = "1:3:3"; }, false},
      {"a stretch not remembered", [](SiteFingerprint& f) { f.stretches["e t:0:10"] = "0:0:0"; }, false},
      {"another event table", [](SiteFingerprint& f) { f.stretches["e u:20:0"] = "0:0:0"; }, false},
      {"the backfill due", [](SiteFingerprint& f) { f.backfilled = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnchangedSites sites;
    SiteFingerprint now = then;
    c.edit(now);
    EXPECT_FALSE(sites.unchanged(7, now));  // nothing remembered
    sites.remember(7, then);
    EXPECT_EQ(sites.unchanged(7, now), c.holds);
    EXPECT_FALSE(sites.unchanged(8, now));
    sites.forget(7);
    EXPECT_FALSE(sites.unchanged(7, now));
  }
  // A roll-up that ran the backfill holds for passes with and without it.
  UnchangedSites sites;
  SiteFingerprint with = then;
  with.backfilled = true;
  sites.remember(7, with);
  EXPECT_TRUE(sites.unchanged(7, then));
  EXPECT_TRUE(sites.unchanged(7, with));
}

TEST(AggregatorGates, DimensionHistoryAtMostOncePer300Seconds) {
  // Far beyond any time an earlier pass of this process handed the gate.
  const int64_t t = 5'000'000'000;
  EXPECT_TRUE(aggDimHistoryDue(t));
  EXPECT_FALSE(aggDimHistoryDue(t + 60));
  EXPECT_FALSE(aggDimHistoryDue(t + 299));
  EXPECT_TRUE(aggDimHistoryDue(t + 300));
  EXPECT_FALSE(aggDimHistoryDue(t + 301));
}

}  // namespace
}  // namespace zb::pipeline
