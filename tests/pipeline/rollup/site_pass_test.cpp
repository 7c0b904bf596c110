// The one-read roll-up of a site against the grouped queries it replaces: the same seeded fixture
// of several sites over four days, full of values that compare alike but differ in bytes, is
// loaded into two fresh databases; one is rolled up by rollup_site_in_memory, the other by
// rollup_site_by_queries, and every statistics table (and the session rows the backfill builds)
// must hold the same rows. Then the same with a bound so small that every site falls back.
#include "pipeline/rollup/site_pass.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pipeline/classify/classify.h"
#include "pipeline/event_insert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "support/db/schema_db.h"
#include "util/fs.h"

namespace zb::pipeline {
namespace {

constexpr int64_t kSites[] = {21, 22, 23};
constexpr int kEventsPerSite = 1500;

// The statistics tables and the session rows, compared without their ids and write times.
constexpr const char* kComparedTables[] = {
    "zb_stats_hourly",         "zb_stats_daily",        "zb_stats_dim_daily",
    "zb_goal_stats_daily",     "zb_funnel_stats_daily", "zb_sessions",
    "zb_element_clicks_daily", "zb_heat_buckets",       "zb_scroll_depth_daily",
};

// Values that a unicode_ci comparison takes as equal (letter case, accents, trailing blanks, ß and
// ss) while their bytes differ, and some that really differ.
const std::vector<std::string> kVisitors = {"v1",   "V1",     "v1 ",     "ví1", "vi1", "v2",
                                            "v2  ", "Straße", "STRASSE", "",    "v9"};
const std::vector<std::string> kSessions = {"s1",     "S1",      "s1 ", "ś1", "s2", "s3",
                                            "Straße", "strasse", "",    "s4", "S4 "};
const std::string kLong = "/" + std::string(520, 'x');
const std::vector<std::string> kPaths = {"/a", "/A",          "/a ",         "/é",     "/e",     "/É", "/a/b",
                                         "",   kLong + "one", kLong + "two", "/b/123", "/b/456", "/c"};
const std::vector<std::string> kTypes = {"pageview", "pageview", "pageview", "PageView", "heartbeat",
                                         "click",    "click",    "scroll",   "scroll",   "custom",
                                         "track",    "event",    "other"};
const std::vector<std::string> kNames = {"signup", "Signup", "signup ", "dl", "", "Déjà"};
const std::vector<std::string> kChannels = {"direct", "organic_search", "Organic_Search", "referral", "bot",
                                            "",       "social",         "direct "};
const std::vector<std::string> kKeywords = {"kw", "KW", "kw ", "", "ключ", "Ключ"};
const std::vector<std::string> kSelectors = {"#buy", "#nav", "input[type=password]", "#Buy"};
const std::vector<std::string> kAddresses = {"h0", "H0", "h0 ", "h1", "", "  ", "hé", "he", "h2"};
// Devices as the session rows name them, with the blank and trailing-blank forms.
const std::vector<std::string> kDevices = {"desktop", "mobile", "mobile ", "tablet", "", " "};
const std::vector<std::string> kDepths = {"10", "30", "45.9", "100", "\"120\"", "75", "-5"};

class SitePassTest : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    test::SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    auto created = test::TestDatabase::Create();
    ASSERT_TRUE(created) << created.error().message;
    other_db_ = std::move(*created);
    other_config_ = other_db_->fullConfig();
    auto opened = core::OpenMySQL(&other_config_);
    ASSERT_TRUE(opened) << opened.error().message;
    other_ = std::move(*opened);
    auto text = util::read_file(std::string(ZB_SOURCE_DIR) + "/install/database.sql");
    ASSERT_TRUE(text) << text.error().message;
    for (const auto& stmt : test::schemaStatements(*text)) {
      auto done = other_->raw_pool().exec_text(stmt);
      ASSERT_TRUE(done) << stmt << ": " << done.error().message;
    }
    t0_ = local_midnight(now_unix());
    now_ = t0_ + 20 * 3600 + 17 * 60;
  }
  void TearDown() override {
    if (other_) {
      EXPECT_TRUE(other_->Close());
    }
    other_.reset();
    other_db_.reset();
    test::SchemaDbTest::TearDown();
  }

  // Runs one statement on both databases.
  void both(const std::string& sql, const db::Args& args = {}) {
    for (db::Database* d : {db.get(), other_.get()}) {
      auto done = d->raw_pool().exec(sql, args);
      ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }
  }

  // The seeded fixture, loaded into both databases in time order (as the intake stores it).
  void fixture() {
    std::mt19937_64 rng(20261216);
    auto pick = [&rng](const std::vector<std::string>& from) -> const std::string& {
      return from[rng() % from.size()];
    };
    struct Made {
      EventRow row;
      uint64_t order = 0;
    };
    std::vector<Made> events;
    std::set<std::pair<int64_t, std::string>> pageview_sessions;
    for (const int64_t site : kSites) {
      for (int i = 0; i < kEventsPerSite; ++i) {
        EventRow r;
        r.site_id = site;
        // Half of the ids from the tricky lists, half of many plain ones in both letter cases.
        r.visitor_id =
            rng() % 2 == 0 ? pick(kVisitors) : fmt::format("{}{}", rng() % 2 ? "w" : "W", rng() % 200);
        r.session_id =
            rng() % 2 == 0 ? pick(kSessions) : fmt::format("{}{}", rng() % 2 ? "x" : "X", rng() % 300);
        r.event_type = pick(kTypes);
        r.event_name = pick(kNames);
        r.path = pick(kPaths);
        r.url_template = rng() % 4 == 0 ? "" : URLTemplate(r.path);
        r.channel = pick(kChannels);
        r.search_keyword = pick(kKeywords);
        r.is_bot = rng() % 8 == 0 ? 1 : 0;
        if (r.event_type == "click") {
          r.props_json =
              rng() % 10 == 0
                  ? "{bad"
                  : fmt::format(R"({{"selector":"{}","text":"{}","x":{},"y":{},"rx":{},)"
                                R"("ry":{},"rw":{},"rh":{},"vw":{}}})",
                                pick(kSelectors), rng() % 3 == 0 ? "Buy now" : "",
                                static_cast<double>(rng() % 1200) / 1000.0 - 0.1,
                                static_cast<double>(rng() % 1000) / 1000.0, rng() % 900, rng() % 2000,
                                rng() % 300, rng() % 80, rng() % 2 == 0 ? 1280 : 390);
        } else if (r.event_type == "scroll") {
          r.props_json = fmt::format(R"({{"depth":{}}})", pick(kDepths));
        } else {
          r.props_json = "{}";
        }
        // Mostly today (some of it in the pass's last hours, some stamped later than the pass,
        // some tomorrow), then the two days before and one day outside the window.
        const int64_t spread = static_cast<int64_t>(rng() % 10);
        const int64_t second = static_cast<int64_t>(rng() % 86400);
        if (spread < 4) {
          r.ts = t0_ + second;
        } else if (spread < 6) {
          r.ts = now_ - 3 * 3600 + static_cast<int64_t>(rng() % (4 * 3600));
        } else if (spread == 6) {
          r.ts = add_local_days(t0_, -1) + second;
        } else if (spread == 7) {
          r.ts = add_local_days(t0_, -2) + second;
        } else if (spread == 8) {
          r.ts = add_local_days(t0_, rng() % 2 == 0 ? -3 : 1) + second;
        } else {
          r.ts = now_ - 60 + static_cast<int64_t>(rng() % 120);  // many events of the same seconds
        }
        if (r.event_type == "pageview" && !r.session_id.empty())
          pageview_sessions.insert({site, r.session_id});
        events.push_back({std::move(r), rng()});
      }
    }
    std::sort(events.begin(), events.end(), [](const Made& a, const Made& b) {
      return a.row.ts != b.row.ts ? a.row.ts < b.row.ts : a.order < b.order;
    });
    for (const Made& m : events) {
      for (db::Database* d : {db.get(), other_.get()}) {
        auto done = InsertEvent(*d, m.row);
        ASSERT_TRUE(done) << done.error().message;
      }
    }

    // Session rows for about half of the page views' sessions (the backfill builds the others),
    // and a few of sessions without events.
    int n = 0;
    for (const auto& [site, sid] : pageview_sessions) {
      if (rng() % 2 == 0) continue;
      both(
          "INSERT IGNORE INTO zb_sessions (site_id, visitor_id, session_id, landing_path, exit_path, "
          "page_count, duration_sec, bounce, is_bot, is_new_visitor, ip_hash, device, started_at, ended_at, "
          "last_heartbeat_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {site, pick(kVisitors), sid, pick(kPaths), pick(kPaths), int64_t(rng() % 4), int64_t(rng() % 300),
           int64_t(rng() % 2), int64_t(rng() % 6 == 0), int64_t(rng() % 2), pick(kAddresses), pick(kDevices),
           now_ - static_cast<int64_t>(rng() % 72) * 3600, now_, now_});  // many rows share a start
      if (HasFatalFailure()) return;
      ++n;
    }
    ASSERT_GT(n, 3);
    both(
        "INSERT INTO zb_sessions (site_id, visitor_id, session_id, landing_path, exit_path, page_count, "
        "started_at, ended_at, last_heartbeat_at, ip_hash) VALUES (21, 'lone', 'lone-1', '/lone', '/lone', "
        "1, ?, "
        "?, ?, 'h9')",
        {now_ - 3600, now_ - 3600, now_ - 3600});

    // Sample rates: all, half, and the default; goals of every kind (one paused); funnels.
    both("INSERT INTO zb_users (id, username, status) VALUES (1, 'owner', 1)");
    both(
        "INSERT INTO zb_sites (id, user_id, site_key, heat_sample_rate) VALUES (21, 1, 'sk_21', 1.0), "
        "(22, 1, 'sk_22', 0.5), (23, 1, 'sk_23', 0.2)");
    for (const int64_t site : kSites) {
      both(
          "INSERT INTO zb_goals (site_id, name, match_type, match_value) VALUES (?, 'g1', 'event', "
          "'signup'), "
          "(?, 'g2', 'url_prefix', '/a'), (?, 'g3', 'url_exact', '/é'), (?, 'g4', 'url_regex_limited', "
          "'^/b/[0-9]+$')",
          {site, site, site, site});
      both(
          "INSERT INTO zb_goals (site_id, name, match_type, match_value, status) VALUES (?, 'off', 'event', "
          "'dl', 0)",
          {site});
      both(
          R"(INSERT INTO zb_funnels (site_id, name, steps_json) VALUES (?, 'f1', '[{"type":"url_prefix","value":"/a"},{"type":"event","value":"signup"},{"type":"url_exact","value":"/c"}]'), (?, 'f2', '[{"type":"url_prefix","value":"/"},{"type":"event","value":"dl"}]'))",
          {site, site});
    }
  }

  // Every row of the compared tables, as text, in a sorted list.
  static std::vector<std::string> snapshot(db::Database& d) {
    std::vector<std::string> out;
    for (const char* table : kComparedTables) {
      auto cols = d.GetAllPrepared(
          "SELECT column_name AS c FROM information_schema.columns WHERE table_schema = DATABASE() AND "
          "table_name = ? AND column_name NOT IN ('id', 'updated_at', 'created_at') ORDER BY "
          "ordinal_position",
          {std::string(table)});
      EXPECT_TRUE(cols) << (cols ? "" : cols.error().message);
      if (!cols) return out;
      std::string list;
      for (const auto& c : *cols) list += (list.empty() ? "`" : ", `") + db::toStr(c["c"]) + "`";
      auto rows = d.raw_pool().query_table(fmt::format("SELECT {} FROM `{}`", list, table), {});
      EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
      if (!rows) return out;
      for (const auto& r : rows->rows) {
        std::string line = table;
        for (const auto& v : r) line += "|" + shown(v);
        out.push_back(std::move(line));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string shown(const db::Value& v) {
    if (db::is_null(v)) return "NULL";
    if (const auto* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
    if (const auto* d = std::get_if<double>(&v)) return fmt::format("{:.9g}", *d);
    if (const auto* f = std::get_if<float>(&v)) return fmt::format("{:.6g}", *f);
    return db::toStr(v);
  }

  // One pass over every site on both databases: the one-read roll-up on the test's own, the
  // grouped queries on the other.
  PassProfile pass_both(const SitePassPlan& plan, size_t max_entries = kMaxSiteTallyEntries) {
    PassProfile profile;
    for (const int64_t site : kSites) {
      rollup_site_in_memory(*db, site, plan, &profile, max_entries);
      rollup_site_by_queries(*other_, site, plan);
    }
    return profile;
  }

  SitePassPlan plan(bool first) const {
    SitePassPlan p;
    p.now = now_;
    p.hourly_start = now_ - now_ % 3600 - 7200;
    p.history_due = first;
    p.backfill_due = first;
    p.page_rows = 97;  // many pages, some of them ending inside a second that has more events
    return p;
  }

  // Line-by-line differences, so a failure shows what differs.
  static void expect_same(const std::vector<std::string>& mine, const std::vector<std::string>& theirs) {
    std::vector<std::string> only_mine, only_theirs;
    std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                        std::back_inserter(only_mine));
    std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(),
                        std::back_inserter(only_theirs));
    EXPECT_EQ(only_mine, std::vector<std::string>{}) << "rows only the one-read roll-up wrote";
    EXPECT_EQ(only_theirs, std::vector<std::string>{}) << "rows only the grouped queries wrote";
    EXPECT_EQ(mine.size(), theirs.size());
  }

  std::unique_ptr<test::TestDatabase> other_db_;
  core::Config other_config_;
  std::shared_ptr<db::Database> other_;
  int64_t t0_ = 0, now_ = 0;
};

TEST_F(SitePassTest, OneReadWritesWhatTheGroupedQueriesWrite) {
  fixture();
  ASSERT_FALSE(HasFatalFailure());
  const PassProfile first = pass_both(plan(true));
  EXPECT_EQ(first.sites_by_queries, 0u);
  const std::vector<std::string> after_first = snapshot(*db);
  expect_same(after_first, snapshot(*other_));
  // The fixture reaches every table, and the backfill built session rows.
  for (const char* table : kComparedTables) {
    EXPECT_TRUE(std::any_of(after_first.begin(), after_first.end(), [&](const std::string& l) {
      return l.starts_with(std::string(table) + "|");
    })) << table;
  }
  EXPECT_GT(scalar("SELECT COUNT(*) FROM zb_sessions"),
            scalar("SELECT COUNT(*) FROM zb_sessions WHERE ip_hash <> ''"));

  // More of today's events arrive; a steady pass (no history, no backfill) on both.
  for (db::Database* d : {db.get(), other_.get()}) {
    for (const char* sid : {"s1", "S1 ", "new"}) {
      EventRow r;
      r.site_id = 22;
      r.visitor_id = "V1";
      r.session_id = sid;
      r.event_type = "pageview";
      r.path = "/A ";
      r.channel = "organic_search";
      r.search_keyword = "KW";
      r.props_json = "{}";
      r.ts = now_ - 30;
      ASSERT_TRUE(InsertEvent(*d, r));
    }
  }
  pass_both(plan(false));
  const std::vector<std::string> after_second = snapshot(*db);
  expect_same(after_second, snapshot(*other_));
  EXPECT_NE(after_first, after_second);

  // Past days counted again whole, their hours among them, on both.
  SitePassPlan recount = plan(false);
  for (int back : {1, 3}) recount.recount_days.push_back(dayWindow(add_local_days(t0_, -back)));
  pass_both(recount);
  const std::vector<std::string> after_recount = snapshot(*db);
  expect_same(after_recount, snapshot(*other_));
  EXPECT_NE(after_second, after_recount);

  // Late events on yesterday and the day before; with the dimension history due those days are
  // counted with the pass's own (one read), the day before them apart. The rows are those of
  // counting every day apart.
  for (db::Database* d : {db.get(), other_.get()}) {
    for (int back : {1, 2}) {
      EventRow r;
      r.site_id = 22;
      r.visitor_id = "late";
      r.session_id = "late-" + std::to_string(back);
      r.event_type = "pageview";
      r.path = "/late";
      r.channel = "direct";
      r.props_json = "{}";
      r.ts = add_local_days(t0_, -back) + 5 * 3600 + 17;
      ASSERT_TRUE(InsertEvent(*d, r));
    }
  }
  SitePassPlan history = plan(true);
  history.backfill_due = false;
  for (int back : {1, 2, 3}) history.recount_days.push_back(dayWindow(add_local_days(t0_, -back)));
  const SitePassPlan folded = fold_counted_days(history);
  ASSERT_EQ(folded.recount_days.size(), 1u);
  EXPECT_EQ(folded.recount_days[0].day, history.recount_days[2].day);
  ASSERT_EQ(folded.hourly_days.size(), 2u);
  EXPECT_EQ(folded.hourly_days[1].day, history.recount_days[1].day);
  EXPECT_EQ(folded.hourly_start, history.hourly_start);
  EXPECT_EQ(fold_counted_days(recount).recount_days.size(), 2u) << "no history due: nothing folded";
  EXPECT_TRUE(fold_counted_days(recount).hourly_days.empty());
  pass_both(history);
  const std::vector<std::string> after_fold = snapshot(*db);
  expect_same(after_fold, snapshot(*other_));
  EXPECT_NE(after_recount, after_fold);
  // The late events' hours were counted again, though they lie before the pass's own hours.
  for (int back : {1, 2}) {
    const int64_t ts = add_local_days(t0_, -back) + 5 * 3600 + 17;
    EXPECT_GE(scalar("SELECT COALESCE(SUM(pv), 0) FROM zb_stats_hourly WHERE site_id = 22 AND hour_ts = ? "
                     "AND bots_excluded = 1",
                     {ts - ts % 3600}),
              1)
        << back;
  }
}

TEST_F(SitePassTest, GoalSessionsBeyondTheirBoundAreCountedInSharesToTheSameRows) {
  // Shares while the events go by, then (a site over the bound) in the grouped queries' goal
  // read; the other database holds every session at once.
  fixture();
  ASSERT_FALSE(HasFatalFailure());
  SitePassPlan few = plan(true);
  few.max_goal_sessions = 40;
  for (const size_t max_entries : {kMaxSiteTallyEntries, size_t{8}}) {
    PassProfile profile;
    for (const int64_t site : kSites) {
      rollup_site_in_memory(*db, site, few, &profile, max_entries);
      rollup_site_by_queries(*other_, site, plan(true));
    }
    EXPECT_EQ(profile.sites_by_queries, max_entries == 8 ? std::size(kSites) : 0u);
    expect_same(snapshot(*db), snapshot(*other_));
  }
}

TEST_F(SitePassTest, ASiteOverTheBoundFallsBackToTheGroupedQueries) {
  fixture();
  ASSERT_FALSE(HasFatalFailure());
  const PassProfile profile = pass_both(plan(true), 8);
  EXPECT_EQ(profile.sites_by_queries, std::size(kSites));
  expect_same(snapshot(*db), snapshot(*other_));
}

}  // namespace
}  // namespace zb::pipeline
