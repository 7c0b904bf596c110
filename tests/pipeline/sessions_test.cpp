/*
 * Tests how rows of zb_sessions are kept up to date: one event at a time through upsertSession, in
 * batches through fold_session_event, merge_session_entry and upsert_session_batch, and by
 * rebuilding them from stored events through backfillMissingSessions. Each test starts from the
 * schema database fixture, writes through small helpers, then reads the row back by site and
 * session id. On the batch path the order is fixed: events are folded into an entry, entries may
 * be merged, and then the batch is upserted inside a transaction that the caller commits. The
 * column patch and the backfill gate are checked on their own, with the log captured where a line
 * is expected.
 */
#include "pipeline/sessions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/event_insert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "support/db/schema_db.h"
#include "support/log_capture.h"

namespace zb::pipeline {
namespace {

using db::toInt64;
using db::toStr;
using test::LogCapture;

// Builds an event with fixed classification fields, so a test can check that the first event's
// values are the ones kept. The address fields are empty unless given.
SessionEvent ev(std::string_view type, int64_t ts, std::string_view ip_hash = "",
                std::string_view ip_masked = "") {
  SessionEvent e;
  e.channel = "organic_search";
  e.search_engine = "google";
  e.search_keyword = "shoes";
  e.device = "mobile";
  e.os = "Android";
  e.browser = "Chrome";
  e.ip_hash = ip_hash;
  e.ip_masked = ip_masked;
  e.event_type = type;
  e.ts = ts;
  return e;
}

class SessionsTest : public test::SchemaDbTest {
 protected:
  // Reads the whole row for one site and session id. The site defaults to 1, matching upsert.
  db::Row session(std::string_view sid, int64_t site = 1) {
    return row("SELECT * FROM zb_sessions WHERE site_id = ? AND session_id = ?", {site, std::string(sid)});
  }
  int64_t sessionCount() { return scalar("SELECT COUNT(*) FROM zb_sessions"); }
  // Writes one event through the live path, using visitor "v1" on site 1 unless told otherwise.
  void upsert(std::string_view sid, std::string_view path, const SessionEvent& e, std::string_view vid = "v1",
              int64_t site = 1) {
    upsertSession(*db, site, vid, sid, path, e);
  }
};

// A first event that is a click still creates the row. page_count stays 0, yet bounce is 1, and
// start, end and last heartbeat all equal the event's 1000.
TEST_F(SessionsTest, FirstEventCreatesTheRow) {
  upsert("s1", "/pricing", ev("click", 1000, "h1", "203.0.113.0"));
  const auto r = session("s1");
  EXPECT_EQ(toStr(r["visitor_id"]), "v1");
  EXPECT_EQ(toStr(r["landing_path"]), "/pricing");
  EXPECT_EQ(toStr(r["exit_path"]), "/pricing");
  EXPECT_EQ(toInt64(r["page_count"]), 0);
  EXPECT_EQ(toInt64(r["bounce"]), 1);
  EXPECT_EQ(toInt64(r["duration_sec"]), 0);
  EXPECT_EQ(toStr(r["channel"]), "organic_search");
  EXPECT_EQ(toStr(r["search_engine"]), "google");
  EXPECT_EQ(toStr(r["search_keyword"]), "shoes");
  EXPECT_EQ(toStr(r["device"]), "mobile");
  EXPECT_EQ(toStr(r["os"]), "Android");
  EXPECT_EQ(toStr(r["browser"]), "Chrome");
  EXPECT_EQ(toStr(r["ip_hash"]), "h1");
  EXPECT_EQ(toStr(r["ip_masked"]), "203.0.113.0");
  EXPECT_EQ(toInt64(r["is_new_visitor"]), 1);
  EXPECT_EQ(toInt64(r["started_at"]), 1000);
  EXPECT_EQ(toInt64(r["ended_at"]), 1000);
  EXPECT_EQ(toInt64(r["last_heartbeat_at"]), 1000);
}

TEST_F(SessionsTest, PagesBounceHeartbeatsAndExitPath) {
  upsert("s1", "/a", ev("pageview", 100));
  EXPECT_EQ(toInt64(session("s1")["page_count"]), 1);
  EXPECT_EQ(toInt64(session("s1")["bounce"]), 1);

  // The type "PageView " has mixed case and a trailing blank, yet it still counts as a page view:
  // page_count goes from 1 to 2 and bounce drops to 0.
  SessionEvent later = ev("PageView ", 130);
  later.channel = "social";  // the first event's classification stays
  later.device = "desktop";
  upsert("s1", "/b", later);
  auto r = session("s1");
  EXPECT_EQ(toInt64(r["page_count"]), 2);
  EXPECT_EQ(toInt64(r["bounce"]), 0);
  EXPECT_EQ(toStr(r["channel"]), "organic_search");
  EXPECT_EQ(toStr(r["device"]), "mobile");

  // A heartbeat adds no page, but it still moves the exit path and the end.
  upsert("s1", "/c", ev("heartbeat", 145));
  r = session("s1");
  EXPECT_EQ(toInt64(r["page_count"]), 2);
  EXPECT_EQ(toStr(r["exit_path"]), "/c");
  EXPECT_EQ(toStr(r["landing_path"]), "/a");
  EXPECT_EQ(toInt64(r["duration_sec"]), 45);  // 30 s between the pages, then a heartbeat
  EXPECT_EQ(toInt64(r["ended_at"]), 145);
  EXPECT_EQ(toInt64(r["last_heartbeat_at"]), 145);
  EXPECT_EQ(toInt64(r["started_at"]), 100);

  // Any event moves the end, also back in time and to an empty path.
  upsert("s1", "", ev("scroll", 90));
  r = session("s1");
  EXPECT_EQ(toStr(r["exit_path"]), "");
  EXPECT_EQ(toInt64(r["ended_at"]), 90);
  EXPECT_EQ(toInt64(r["page_count"]), 2);
  EXPECT_EQ(toInt64(r["duration_sec"]), 45);  // an earlier event shortens nothing
}

// A visit lasts at least from its first event to its last, and 15 s more for each heartbeat
// beyond that; at most 1800 s. Event by event, in one batch, and in batches of every split the
// same.
TEST_F(SessionsTest, DurationsEventByEventAndInBatches) {
  // In each case, want is the expected duration_sec. "heartbeats sent at once" gives 30 because
  // two heartbeats add 15 s each, although the events span only 1 s. "an event out of order" gives
  // 75: the 60 s from 100 to 160, plus 15 s for the one heartbeat. "a long tab" spans 4900 s and
  // is cut to 1800.
  struct Event {
    const char* type;
    int64_t ts;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int64_t want;
  } cases[] = {
      {"one page", {{"pageview", 100}}, 0},
      {"three pages in 14 s", {{"pageview", 100}, {"pageview", 106}, {"pageview", 114}}, 14},
      {"two pages in 12 s and a click", {{"pageview", 100}, {"pageview", 112}, {"click", 113}}, 13},
      {"heartbeats", {{"pageview", 100}, {"heartbeat", 115}, {"heartbeat", 130}}, 30},
      {"a heartbeat 14 s after a page", {{"pageview", 100}, {"pageview", 131}, {"heartbeat", 145}}, 46},
      {"the first event a heartbeat", {{"heartbeat", 100}, {"heartbeat", 115}}, 15},
      {"heartbeats sent at once", {{"pageview", 100}, {"heartbeat", 101}, {"heartbeat", 101}}, 30},
      {"an event out of order", {{"pageview", 100}, {"click", 160}, {"scroll", 120}, {"heartbeat", 121}}, 75},
      {"an event before the start", {{"pageview", 100}, {"click", 40}}, 0},
      {"a long tab", {{"pageview", 100}, {"pageview", 5000}}, 1800},
      {"heartbeats past the cap",
       {{"pageview", 100}, {"pageview", 1890}, {"heartbeat", 1891}, {"click", 1892}},
       1800},
  };
  // Numbers the cases so that every variant writes to a session id of its own.
  int n = 0;
  for (const auto& c : cases) {
    auto sev = [&](const Event& e) { return ev(e.type, e.ts); };
    const std::string one = "one-" + std::to_string(n);
    for (const Event& e : c.events) upsert(one, "/p", sev(e));
    EXPECT_EQ(toInt64(session(one)["duration_sec"]), c.want) << c.name << " (event by event)";

    // Every split of the events into consecutive batches.
    const size_t gaps = c.events.size() - 1;
    // Bit i of mask means "store after event i", so the gaps between events give every split. For
    // example, 3 events have 2 gaps, giving masks 0 to 3: mask 0 is one batch and mask 3 is three
    // batches. A single event has no gaps, so only mask 0 runs.
    for (unsigned mask = 0; mask < (1u << gaps); ++mask) {
      const std::string sid = "split-" + std::to_string(n) + "-" + std::to_string(mask);
      std::vector<SessionBatchEntry> batch;
      // Writes the pending entry in its own transaction and clears it, so the next event starts a
      // new entry, just as a new batch would.
      auto store = [&] {
        auto tx = db->raw_pool().begin();
        ASSERT_TRUE(tx) << tx.error().message;
        auto done = upsert_session_batch(*tx, 1, batch);
        ASSERT_TRUE(done) << done.error().message;
        ASSERT_TRUE(tx->commit());
        batch.clear();
      };
      for (size_t i = 0; i < c.events.size(); ++i) {
        // The first flag tells fold_session_event that the entry is fresh. Only a fresh entry is
        // given the session id before the fold.
        const bool first = batch.empty();
        if (first) batch.emplace_back().session_id = sid;
        fold_session_event(batch.back(), first, "v1", "/p", sev(c.events[i]));
        // The last event (i == gaps) always stores, so no events are left unwritten.
        if (i == gaps || ((mask >> i) & 1u) != 0) store();
      }
      EXPECT_EQ(toInt64(session(sid)["duration_sec"]), c.want) << c.name << " (split " << mask << ")";
    }

    // Two batches folded into one, as the store folds batches it takes together.
    if (c.events.size() >= 2) {
      // head takes the first size/2 events and tail takes the rest. For example, 4 events split 2
      // and 2, and 3 events split 1 and 2. Only head gets a session id, and the fold is told first
      // for index 0 and for index size/2.
      SessionBatchEntry head, tail;
      head.session_id = "merged-" + std::to_string(n);
      for (size_t i = 0; i < c.events.size(); ++i) {
        SessionBatchEntry& into = i < c.events.size() / 2 ? head : tail;
        fold_session_event(into, i == 0 || i == c.events.size() / 2, "v1", "/p", sev(c.events[i]));
      }
      merge_session_entry(head, tail);
      auto tx = db->raw_pool().begin();
      ASSERT_TRUE(tx);
      // Only head is written, so the expected duration holds only if merge_session_entry carried
      // tail's events into it.
      ASSERT_TRUE(upsert_session_batch(*tx, 1, {head}));
      ASSERT_TRUE(tx->commit());
      EXPECT_EQ(toInt64(session(head.session_id)["duration_sec"]), c.want) << c.name << " (merged)";
    }
    ++n;
  }
}

// After one page view, 120 heartbeats at 15 s each make exactly 1800. One more heartbeat must not
// go past that.
TEST_F(SessionsTest, HeartbeatDurationStopsAt1800) {
  upsert("s1", "/", ev("pageview", 100));
  for (int i = 0; i < 120; ++i) upsert("s1", "/", ev("heartbeat", 101 + i));
  EXPECT_EQ(toInt64(session("s1")["duration_sec"]), 1800);
  upsert("s1", "/", ev("heartbeat", 500));
  EXPECT_EQ(toInt64(session("s1")["duration_sec"]), 1800);
}

// Being new is judged per site. On this live path, an empty visitor id counts as new every time:
// e1 and e2 both get 1. The backfill, below, treats an empty visitor id the other way.
TEST_F(SessionsTest, NewAndReturningVisitors) {
  upsert("s1", "/", ev("pageview", 100), "v1");
  upsert("s2", "/", ev("pageview", 200), "v1");
  upsert("s3", "/", ev("pageview", 300), "v1", 2);  // another site knows nothing of v1
  upsert("e1", "/", ev("pageview", 400), "");
  upsert("e2", "/", ev("pageview", 500), "");
  EXPECT_EQ(toInt64(session("s1")["is_new_visitor"]), 1);
  EXPECT_EQ(toInt64(session("s2")["is_new_visitor"]), 0);
  EXPECT_EQ(toInt64(session("s3", 2)["is_new_visitor"]), 1);
  EXPECT_EQ(toInt64(session("e1")["is_new_visitor"]), 1);
  EXPECT_EQ(toInt64(session("e2")["is_new_visitor"]), 1);
}

// The first event carries no address, so h1 from the second event is taken. The third event's h2
// does not replace it.
TEST_F(SessionsTest, AddressIsTakenFromTheFirstEventThatHasOne) {
  upsert("s1", "/", ev("pageview", 100));
  upsert("s1", "/", ev("click", 110, "h1", "198.51.100.0"));
  upsert("s1", "/", ev("click", 120, "h2", "192.0.2.0"));
  const auto r = session("s1");
  EXPECT_EQ(toStr(r["ip_hash"]), "h1");
  EXPECT_EQ(toStr(r["ip_masked"]), "198.51.100.0");
}

// An empty id creates no row. "abc" and "ABC" create two rows, and the page view does not land on
// the other one.
TEST_F(SessionsTest, EmptySessionIdTouchesNothingAndIdsCompareExactly) {
  upsert("", "/", ev("pageview", 100));
  EXPECT_EQ(sessionCount(), 0);
  upsert("abc", "/", ev("pageview", 100));
  upsert("ABC", "/", ev("pageview", 100));
  EXPECT_EQ(sessionCount(), 2);
  EXPECT_EQ(toInt64(session("abc")["page_count"]), 1);
}

// The path of 601 characters is cut to 512 and the id of 80 to 64. The second upsert still finds
// the row, so the id is cut before the lookup.
TEST_F(SessionsTest, LongTextIsCutToTheColumns) {
  const std::string path = "/" + std::string(600, 'p');
  const std::string sid(80, 's');
  upsert(sid, path, ev("pageview", 100));
  const auto r = row("SELECT * FROM zb_sessions");
  EXPECT_EQ(toStr(r["landing_path"]).size(), 512u);
  EXPECT_EQ(toStr(r["session_id"]), std::string(64, 's'));
  upsert(sid, path, ev("pageview", 110));  // the cut id finds the same row
  EXPECT_EQ(sessionCount(), 1);
  EXPECT_EQ(toInt64(session(std::string(64, 's'))["page_count"]), 2);
}

// Six threads each send 15 page views to one session, with distinct timestamps 1000 + t*100 + i.
// The row must be created once, and no increment may be lost: 6 * 15 = 90.
TEST_F(SessionsTest, ConcurrentBatchesOfOneSessionLoseNoPageView) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        upsertSession(*db, 1, "v1", "race", "/p", ev("pageview", 1000 + t * 100 + i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sessionCount(), 1);
  EXPECT_EQ(toInt64(session("race")["page_count"]), kThreads * kEach);
  EXPECT_EQ(toInt64(session("race")["bounce"]), 0);
}

// The table is rebuilt with four columns and no address columns. The patch must then add ip_hash
// and ip_masked, logging one line for each, with ip_masked placed after ip_hash. That puts them at
// positions 4 and 5 of the 6 columns, counting from zero.
TEST_F(SessionsTest, ColumnPatchAddsTheAddressColumnsOnce) {
  exec("DROP TABLE zb_sessions");
  exec(
      "CREATE TABLE zb_sessions (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, site_id INT "
      "UNSIGNED "
      "NOT NULL, session_id VARCHAR(64) NOT NULL DEFAULT '', device VARCHAR(32) NOT NULL DEFAULT '')");
  {
    LogCapture log;
    ensure_session_ip_columns_now(*db);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[session] zb_sessions schema patched: ADD COLUMN `ip_hash` VARCHAR(64) NOT NULL DEFAULT '' "
              "COMMENT '完整IP的哈希，用于独立IP去重'");
    EXPECT_EQ(lines[1],
              "[session] zb_sessions schema patched: ADD COLUMN `ip_masked` VARCHAR(64) NOT NULL DEFAULT '' "
              "COMMENT '脱敏展示IP' AFTER ip_hash");
  }
  auto cols = db->GetAllPrepared(
      "SELECT column_name AS n, column_comment AS c FROM information_schema.columns WHERE table_schema = "
      "DATABASE() "
      "AND table_name = 'zb_sessions' ORDER BY ordinal_position");
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 6u);
  EXPECT_EQ(toStr((*cols)[4]["n"]), "ip_hash");
  EXPECT_EQ(toStr((*cols)[4]["c"]), "完整IP的哈希，用于独立IP去重");
  EXPECT_EQ(toStr((*cols)[5]["n"]), "ip_masked");
  {
    LogCapture log;
    // The columns now exist, so a second direct call changes nothing and logs nothing.
    ensure_session_ip_columns_now(*db);
    EXPECT_TRUE(log.lines().empty());
  }
}

// EnsureSessionIPColumns is latched for the whole process, unlike ensure_session_ip_columns_now.
// Once the latch is spent, a table that lacks the columns is left as it is, with no log line.
TEST_F(SessionsTest, ColumnPatchRunsAtMostOncePerProcess) {
  EnsureSessionIPColumns(db.get());  // spends the latch (or finds it spent)
  exec("DROP TABLE zb_sessions");
  exec(
      "CREATE TABLE zb_sessions (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, site_id INT "
      "UNSIGNED)");
  LogCapture log;
  EnsureSessionIPColumns(db.get());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                   "AND table_name = 'zb_sessions' AND column_name = 'ip_hash'"),
            0);
}

// Due at t. Not due again until t+120, which fires. t+200 is only 80 s after that, so it is not
// due, while t+240 is.
TEST(SessionBackfillGate, DueAtMostEvery120Seconds) {
  // Far beyond any real clock and later on every repetition, so earlier calls in this process
  // do not matter.
  static int64_t base = int64_t{4'000'000'000'000};
  base += 1'000'000;
  const int64_t t = base;
  EXPECT_TRUE(backfillMissingSessionsDue(t));
  EXPECT_FALSE(backfillMissingSessionsDue(t));
  EXPECT_FALSE(backfillMissingSessionsDue(t + 119));
  EXPECT_TRUE(backfillMissingSessionsDue(t + 120));
  EXPECT_FALSE(backfillMissingSessionsDue(t + 200));
  EXPECT_TRUE(backfillMissingSessionsDue(t + 240));
}

// The backfill reads stored event rows, so this helper writes them with InsertEvent, using channel
// "referral" and no device data.
class SessionBackfillTest : public SessionsTest {
 protected:
  void pageview(int64_t site, std::string sid, std::string vid, std::string path, int64_t ts,
                std::string type = "pageview") {
    EventRow r;
    r.site_id = site;
    r.session_id = std::move(sid);
    r.visitor_id = std::move(vid);
    r.path = std::move(path);
    r.event_type = std::move(type);
    r.channel = "referral";
    r.ts = ts;
    auto done = InsertEvent(*db, r);
    ASSERT_TRUE(done) << done.error().message;
  }
  // Three days back, so the events fall inside the backfill window. A page view 20 days old falls
  // outside it.
  const int64_t base_ = now_unix() - 3 * 86400;
};

// Only s1 and s2 are rebuilt on site 1. The click is not a page view, the event with no session id
// and the one on site 2 are skipped, the old event is out of range, and "live" already has a row.
// A second run finds nothing. Only the run that inserted rows logs a line.
TEST_F(SessionBackfillTest, RebuildsMissingSessionsFromPageViews) {
  pageview(1, "s1", "v1", "/middle", base_ + 100);
  pageview(1, "s1", "v1", "/first", base_ + 50);
  pageview(1, "s1", "v1", "/last", base_ + 160);
  pageview(1, "s1", "v1", "/click", base_ + 170, "click");  // not a page view
  pageview(1, "s2", "", "/only", base_ + 10);
  pageview(1, "", "v9", "/nosession", base_ + 10);
  pageview(2, "s3", "v3", "/other-site", base_ + 10);
  pageview(1, "old", "v8", "/old", now_unix() - 20 * 86400);  // beyond 14 days
  upsert("live", "/", ev("pageview", base_), "v7");
  pageview(1, "live", "v7", "/x", base_ + 5);

  LogCapture log;
  EXPECT_EQ(backfillMissingSessions(*db, 1), 2);
  EXPECT_EQ(backfillMissingSessions(*db, 1), 0);
  EXPECT_EQ(backfillMissingSessions(*db, 0), 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[agg] session backfill site=1 inserted=2");

  const auto r = session("s1");
  // The landing and exit paths follow the timestamps, not the order of insertion. Duration is 160
  // - 50 = 110.
  EXPECT_EQ(toStr(r["landing_path"]), "/first");
  EXPECT_EQ(toStr(r["exit_path"]), "/last");
  EXPECT_EQ(toInt64(r["page_count"]), 3);
  EXPECT_EQ(toInt64(r["duration_sec"]), 110);
  EXPECT_EQ(toInt64(r["bounce"]), 0);
  EXPECT_EQ(toInt64(r["started_at"]), base_ + 50);
  EXPECT_EQ(toInt64(r["ended_at"]), base_ + 160);
  EXPECT_EQ(toInt64(r["last_heartbeat_at"]), base_ + 160);
  // Event rows carry no device, OS or browser, so the rebuilt row gets "unknown" for those and an
  // empty address.
  EXPECT_EQ(toStr(r["device"]), "unknown");
  EXPECT_EQ(toStr(r["os"]), "unknown");
  EXPECT_EQ(toStr(r["browser"]), "unknown");
  EXPECT_EQ(toStr(r["ip_hash"]), "");
  EXPECT_EQ(toStr(r["channel"]), "referral");
  EXPECT_EQ(toInt64(r["is_new_visitor"]), 1);

  const auto s2 = session("s2");
  EXPECT_EQ(toInt64(s2["is_new_visitor"]), 0);  // empty visitor id: never new
  EXPECT_EQ(toInt64(s2["bounce"]), 1);
  EXPECT_EQ(toInt64(s2["duration_sec"]), 0);

  EXPECT_EQ(toInt64(session("live")["page_count"]), 1);  // the live row is left alone
  EXPECT_EQ(sessionCount(), 3);
}

// "abc" already exists as a live row, while "ABC" is a separate session. v1 was seen in that
// earlier row, so "ABC" is returning. The "abc" row keeps its single page.
TEST_F(SessionBackfillTest, VisitorSeenEarlierIsReturningAndIdsCompareExactly) {
  upsert("abc", "/", ev("pageview", base_), "v1");
  pageview(1, "ABC", "v1", "/upper", base_ + 1);
  pageview(1, "abc", "v1", "/lower", base_ + 2);
  pageview(1, "n1", "v5", "/a", base_ + 3);
  pageview(1, "n2", "v5", "/b", base_ + 4);
  EXPECT_EQ(backfillMissingSessions(*db, 1), 3);
  EXPECT_EQ(toStr(session("ABC")["landing_path"]), "/upper");
  EXPECT_EQ(toInt64(session("ABC")["is_new_visitor"]), 0);
  EXPECT_EQ(toInt64(session("abc")["page_count"]), 1);
  EXPECT_EQ(toInt64(session("n1")["is_new_visitor"]), 1);
  EXPECT_EQ(toInt64(session("n2")["is_new_visitor"]), 0);  // rows inserted earlier in the run count
}

}  // namespace
}  // namespace zb::pipeline
