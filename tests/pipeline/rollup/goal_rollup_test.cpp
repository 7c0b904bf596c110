/*
 * Checks the goal and funnel roll-ups against a schema database. Helpers insert events, session
 * rows, goals and funnels for site 7 on today's local day, run the roll-up entry points, and read
 * the daily tables back as compact strings or per-step vectors. Goal rows are checked per
 * bots_excluded flag as conversions/sessions/uv, and funnel rows per channel. Events added after a
 * pass show that a later pass replaces rows rather than adding to them. The last test drives
 * GoalFunnelPass directly with several bounds and day ends and requires the same rows each time.
 */
#include "pipeline/rollup/goal_rollup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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

class GoalRollupTest : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    test::SchemaDbTest::SetUp();
    // The base setup may have failed fatally, leaving no usable database; stop before touching it.
    if (HasFatalFailure()) return;
    // Every helper dates its rows from start_, today's local midnight; goal rows are keyed by day_
    // as text, funnel rows by DayInt(day_).
    start_ = local_midnight(now_unix());
    day_ = local_day_text(now_unix());
  }

  // Inserts one event at start_ + k seconds, so k = -3600 lands on yesterday. An empty name takes
  // the event type, so a page view is named "pageview". The visitor id "v-" + session id differs
  // from the ids given to session rows; the uv figures below follow the session rows.
  void ev(std::string sid, std::string type, std::string name, std::string path, int64_t k, bool bot = false,
          int64_t site = kSite) {
    EventRow r;
    r.site_id = site;
    r.session_id = std::move(sid);
    r.visitor_id = "v-" + r.session_id;
    r.event_type = std::move(type);
    r.event_name = name.empty() ? r.event_type : std::move(name);
    r.path = std::move(path);
    r.is_bot = bot ? 1 : 0;
    r.ts = start_ + k;
    auto done = InsertEvent(*db, r);
    ASSERT_TRUE(done) << done.error().message;
  }
  // Writes a zb_sessions row directly; the sessions and uv columns of goal rows count these rows
  // started today, not events.
  void session(const std::string& sid, const std::string& vid, bool bot, int64_t started_at) {
    ASSERT_TRUE(
        db->raw_pool().exec("INSERT INTO zb_sessions (site_id, visitor_id, session_id, is_bot, started_at) "
                            "VALUES (?, ?, ?, ?, ?)",
                            {kSite, vid, sid, int64_t{bot ? 1 : 0}, started_at}));
  }
  // Status 1 is live and 0 paused. On failure it records a non-fatal failure and returns 0 so the
  // test can go on.
  int64_t goal(const std::string& type, const std::string& value, int64_t status = 1) {
    auto id = db->InsertPrepared(
        "INSERT INTO zb_goals (site_id, name, match_type, match_value, status) VALUES (?, 'g', ?, ?, ?)",
        {kSite, type, value, status});
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : 0;
  }
  // steps_json is stored as given, even when it is not a JSON list.
  int64_t funnel(const std::string& steps_json, int64_t status = 1) {
    auto id =
        db->InsertPrepared("INSERT INTO zb_funnels (site_id, name, steps_json, status) VALUES (?, 'f', ?, ?)",
                           {kSite, steps_json, status});
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : 0;
  }
  // conversions/sessions/uv of one goal row, or "none".
  std::string goalRow(int64_t goal_id, int bots_excluded) {
    auto r = db->GetRowPrepared(
        "SELECT conversions, sessions, uv, updated_at FROM zb_goal_stats_daily WHERE goal_id = ? AND day = ? "
        "AND bots_excluded = ?",
        {goal_id, day_, int64_t{bots_excluded}});
    EXPECT_TRUE(r);
    if (!r || !r->has_value()) return "none";
    // Each written row must carry a write time no earlier than today's midnight.
    EXPECT_GE(toInt64((*r)->get("updated_at")), start_);
    return std::to_string(toInt64((*r)->get("conversions"))) + "/" +
           std::to_string(toInt64((*r)->get("sessions"))) + "/" + std::to_string(toInt64((*r)->get("uv")));
  }
  std::vector<int64_t> funnelRows(int64_t funnel_id, const std::string& channel) {
    auto rows = db->GetAllPrepared(
        "SELECT step_index, users_count FROM zb_funnel_stats_daily WHERE funnel_id = ? AND day = ? AND "
        "channel = ? "
        "ORDER BY step_index",
        {funnel_id, DayInt(day_), channel});
    EXPECT_TRUE(rows);
    std::vector<int64_t> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      // Step indexes must run 0, 1, 2… without gaps, so a position in the vector is the step.
      EXPECT_EQ(toInt64(r["step_index"]), static_cast<int64_t>(out.size()));
      out.push_back(toInt64(r["users_count"]));
    }
    return out;
  }

  // One day of traffic: two human sessions, one bot session, an event without a session and
  // another site's event.
  void fixture() {
    ev("s1", "pageview", "", "/pricing?tab=2", 1);
    ev("s1", "custom", "signup", "/pricing", 2);
    ev("s1", "pageview", "", "/b", 3);
    ev("s2", "pageview", "", "/b", 1);
    ev("s2", "pageview", "", "/a", 2);
    ev("s2", "pageview", "", "/pricing", 3);
    ev("s2", "custom", "signup", "/pricing", 4);
    ev("s2", "custom", "signup", "/pricing", 5);
    ev("s2", "click", "", "/pricing", 6);
    ev("s3", "pageview", "", "/a", 1, true);
    ev("s3", "pageview", "", "/b", 2, true);
    ev("s3", "custom", "signup", "/", 3, true);
    ev("", "custom", "signup", "/", 4);
    ev("s9", "custom", "signup", "/", 1, false, kSite + 1);
    ev("old", "custom", "signup", "/", -3600);  // yesterday
    session("s1", "v1", false, start_ + 1);
    session("s2", "v2", false, start_ + 1);
    session("s4", "v1", false, start_ + 9);  // a second session of v1
    session("s3", "v3", true, start_ + 1);
    session("old", "v8", false, start_ - 3600);
  }

  int64_t start_ = 0;
  std::string day_;
};

TEST_F(GoalRollupTest, GoalsCountSessionsWithAMatchForBothBotFlags) {
  fixture();
  const int64_t g_event = goal("event", "signup");
  const int64_t g_exact = goal("url_exact", "/pricing");
  const int64_t g_exact_query = goal("url_exact", "/pricing?tab=2");
  const int64_t g_prefix = goal(" URL_PREFIX ", "/pri");
  const int64_t g_regex = goal("url_regex_limited", "^/b$");
  const int64_t g_case = goal("event", "SignUp");
  const int64_t g_deleted = goal("event", "signup", 0);

  aggGoalsAndFunnels(*db, kSite);
  // conversions / sessions started today / their distinct visitors
  EXPECT_EQ(goalRow(g_event, 1), "2/3/2");
  EXPECT_EQ(goalRow(g_event, 0), "3/4/3");
  EXPECT_EQ(goalRow(g_exact, 1), "2/3/2");  // without "?" the query plays no part
  EXPECT_EQ(goalRow(g_exact, 0), "2/4/3");
  EXPECT_EQ(goalRow(g_exact_query, 1), "1/3/2");  // with "?" the whole path counts
  EXPECT_EQ(goalRow(g_exact_query, 0), "1/4/3");
  // The type with blanks and capitals still acts as a prefix match: s1 and s2 reach /pricing.
  EXPECT_EQ(goalRow(g_prefix, 1), "2/3/2");
  // ^/b$ matches the /b page views of s1 and s2, plus bot s3 when bots count.
  EXPECT_EQ(goalRow(g_regex, 1), "2/3/2");
  EXPECT_EQ(goalRow(g_regex, 0), "3/4/3");
  // Event names compare by case: nothing matches, yet the row exists with the day's session
  // counts.
  EXPECT_EQ(goalRow(g_case, 1), "0/3/2");
  EXPECT_EQ(goalRow(g_deleted, 1), "none");

  // A later pass replaces the figures instead of adding to them.
  ev("s4", "custom", "signup", "/", 20);
  aggGoalsAndFunnels(*db, kSite);
  // s4 now converts, so 3 of its 3 sessions; the figures were replaced, not summed.
  EXPECT_EQ(goalRow(g_event, 1), "3/3/2");
  EXPECT_EQ(goalRow(g_event, 0), "4/4/3");
  // 12 = six live goals × two bot flags; the paused goal has none and the second pass added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_goal_stats_daily"), 12);
}

TEST_F(GoalRollupTest, SiteWithoutLiveGoalsGetsNoRows) {
  fixture();
  goal("event", "signup", 0);
  // With only a paused goal for the site, nothing is written.
  aggGoalsForDay(*db, kSite, start_, day_, true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_goal_stats_daily"), 0);
}

TEST_F(GoalRollupTest, FunnelsWalkEachSessionInOrder) {
  fixture();
  const int64_t f_ab = funnel(R"([{"type":"url_prefix","value":"/a"},{"type":"","value":"/b"}])");
  const int64_t f_same = funnel(R"([{"type":"event","value":"signup"},{"type":"event","value":"signup"}])");
  std::string ten = "[";
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"type":"event","value":"signup"})";
  ten += "]";
  const int64_t f_ten = funnel(ten);
  const int64_t f_one = funnel(R"([{"type":"event","value":"signup"}])");
  const int64_t f_bad = funnel("not a list");
  const int64_t f_deleted =
      funnel(R"([{"type":"url_prefix","value":"/a"},{"type":"url_prefix","value":"/b"}])", 0);

  aggGoalsAndFunnels(*db, kSite);
  // s2 sees /b before /a and never /b again; the bot session s3 goes /a then /b.
  EXPECT_EQ(funnelRows(f_ab, "nobot"), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(funnelRows(f_ab, "all"), (std::vector<int64_t>{2, 1}));
  // One matching event reaches one step: s1 has one sign-up, s2 two.
  EXPECT_EQ(funnelRows(f_same, "nobot"), (std::vector<int64_t>{2, 1}));
  // Ten steps yield only eight rows; s1 reaches step one and s2 step two.
  EXPECT_EQ(funnelRows(f_ten, "nobot"), (std::vector<int64_t>{2, 1, 0, 0, 0, 0, 0, 0}));
  // Bot s3's single sign-up adds one at step one; the session-less sign-up counts nowhere.
  EXPECT_EQ(funnelRows(f_ten, "all"), (std::vector<int64_t>{3, 1, 0, 0, 0, 0, 0, 0}));
  // A one-step funnel, an unparseable step list and a paused funnel all get no rows.
  EXPECT_TRUE(funnelRows(f_one, "all").empty());
  EXPECT_TRUE(funnelRows(f_bad, "all").empty());
  EXPECT_TRUE(funnelRows(f_deleted, "all").empty());

  // /b/next after s2's /a completes the step of empty type with value "/b", so nobot becomes {1,
  // 1}.
  ev("s2", "pageview", "", "/b/next", 30);
  aggGoalsAndFunnels(*db, kSite);
  EXPECT_EQ(funnelRows(f_ab, "nobot"), (std::vector<int64_t>{1, 1}));
}

TEST_F(GoalRollupTest, EventsOverSeveralPagesAllCount) {
  // More events than one scan page: each of 700 sessions sees a page view, then a purchase.
  const int64_t g = goal("url_prefix", "/p");
  const int64_t f = funnel(R"([{"type":"url_prefix","value":"/p"},{"type":"event","value":"buy"}])");
  std::string values;
  // One scan page plus 300 more rows forces a second page. For example, i = 5 is a page view of s5
  // at start_ + 5 and i = 705 a purchase of s5 at start_ + 705.
  const int n = static_cast<int>(kGoalScanPageRows) + 300;
  for (int i = 0; i < n; ++i) {
    if (!values.empty()) values += ",";
    values += "(7, 's" + std::to_string(i % 700) + "', '" +
              ((i / 700) % 2 ? "custom', 'buy'" : "pageview', 'pageview'") + ", '/p', " +
              std::to_string(start_ + i) + ")";
  }
  const std::string table = EventTableForUnix(start_);
  ASSERT_TRUE(EnsureEventTable(*db, table));
  // A raw insert sets no visitor id or bot flag.
  exec("INSERT INTO `" + table + "` (site_id, session_id, event_type, event_name, path, ts) VALUES " +
       values);
  aggGoalsAndFunnels(*db, kSite);
  // Every session converts, but no zb_sessions rows exist, so sessions and uv are 0.
  EXPECT_EQ(goalRow(g, 1), "700/0/0");
  EXPECT_EQ(funnelRows(f, "all"), (std::vector<int64_t>{700, 700}));
}

// Every goal and funnel row, as text, in a sorted list.
std::vector<std::string> goal_and_funnel_rows(db::Database& d) {
  std::vector<std::string> out;
  auto goals = d.GetAllPrepared(
      "SELECT goal_id, day, bots_excluded, conversions, sessions, uv FROM zb_goal_stats_daily");
  auto funnels =
      d.GetAllPrepared("SELECT funnel_id, day, step_index, channel, users_count FROM zb_funnel_stats_daily");
  EXPECT_TRUE(goals && funnels);
  if (!goals || !funnels) return out;
  for (const auto& r : *goals)
    out.push_back(fmt::format("goal {} {} {}: {} {} {}", toInt64(r["goal_id"]), toStr(r["day"]),
                              toInt64(r["bots_excluded"]), toInt64(r["conversions"]), toInt64(r["sessions"]),
                              toInt64(r["uv"])));
  for (const auto& r : *funnels)
    out.push_back(fmt::format("funnel {} {} {} {}: {}", toInt64(r["funnel_id"]), toInt64(r["day"]),
                              toInt64(r["step_index"]), toStr(r["channel"]), toInt64(r["users_count"])));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(GoalRollupTest, SessionsBeyondTheBoundAreCountedInSharesToTheSameRows) {
  // 90 sessions whose ids differ only in letter case or a trailing blank (distinct sessions here),
  // their events interleaved over the day's first minutes, some of them bots.
  const std::vector<std::string> base = {"s", "S", "s "};
  const std::vector<std::string> paths = {"/a", "/b", "/pricing", "/a/x"};
  for (int k = 0; k < 270; ++k) {
    // 37 and 90 share no factor, so over 270 events s cycles through all 90 values three times.
    // For example, k = 1 gives s = 37, id "t12S"; k = 3 gives s = 21, id "t7s". The nine sessions
    // with s % 11 == 0 are bots, and every fifth event is a sign-up.
    const int s = (k * 37) % 90;
    const std::string sid = "t" + std::to_string(s / 3) + base[s % 3];
    const bool signup = k % 5 == 0;
    ev(sid, signup ? "custom" : "pageview", signup ? "signup" : "", paths[k % paths.size()], k, s % 11 == 0);
    if (HasFatalFailure()) return;
  }
  goal("event", "signup");
  goal("url_prefix", "/a");
  funnel(
      R"([{"type":"url_prefix","value":"/a"},{"type":"","value":"/b"},{"type":"event","value":"signup"}])");
  funnel(R"([{"type":"event","value":"signup"},{"type":"url_exact","value":"/pricing"}])");

  // All at once; shares as many as the part of the day read says; shares split in two again and
  // again (a day said to end before its events do).
  struct Case {
    size_t bound;
    int64_t end;
  };
  std::vector<std::string> whole;
  // Bound 1000 exceeds the 90 sessions and end start_ + 300 covers every event, up to start_ +
  // 269. Bound 7 forces shares, and end start_ + 10 ends the day before most events.
  for (const Case& c : {Case{1000, start_ + 300}, Case{7, start_ + 300}, Case{7, start_ + 10}}) {
    // Both tables are cleared so each case's rows stand alone.
    exec("DELETE FROM zb_goal_stats_daily");
    exec("DELETE FROM zb_funnel_stats_daily");
    GoalFunnelPass pass(*db, kSite, start_, c.end, c.bound);
    // load, scan and write are called in this order; a failed load or scan stops the test.
    ASSERT_TRUE(pass.load(true, true));
    ASSERT_TRUE(pass.scan({true, false}));
    EXPECT_FALSE(pass.overflowed());
    pass.write(day_, DayInt(day_));
    const std::vector<std::string> rows = goal_and_funnel_rows(*db);
    if (whole.empty()) {
      whole = rows;
      // 14 = two goals × two bot flags + (3 + 2) funnel steps × two channels.
      EXPECT_EQ(whole.size(), 2u * 2 + 2u * (3 + 2)) << "every goal and funnel step, both flavours";
    } else {
      EXPECT_EQ(rows, whole) << "bound " << c.bound << ", end " << c.end - start_;
    }
  }
}

}  // namespace
}  // namespace zb::pipeline
