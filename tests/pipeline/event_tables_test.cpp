/*
 * Checks the monthly event tables against a schema database: naming a table from the local month
 * of an event time, creating tables from one fixed definition, inserting a row into its month's
 * table, choosing the tables a time range needs, scanning them in merged time order, and listing
 * and dropping them. Pure helpers are checked without a database; the rest run in EventTablesTest,
 * which pins the time zone to UTC and records the current month's table name when it is built,
 * because several functions treat that table apart. The fixed timestamps are UTC seconds, and
 * event() builds a minimal row so each test sets only the fields it checks.
 */
#include "pipeline/event_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/i18n.h"
#include "pipeline/event_insert.h"
#include "pipeline/event_reads.h"
#include "pipeline/event_table_admin.h"
#include "pipeline/event_table_startup.h"
#include "pipeline/event_tables_detail.h"
#include "pipeline/local_time.h"
#include "support/db/schema_db.h"

namespace zb::pipeline {
namespace {

using db::Args;
using db::toInt64;
using db::toStr;

// Fixed dates below are UTC.
constexpr int64_t kJan15 = 1705276800;        // 2024-01-15 00:00:00
constexpr int64_t kJan30 = 1706572800;        // 2024-01-30 00:00:00
// The last second of January; paired with kFeb1 it shows the table boundary falls between two
// adjacent seconds.
constexpr int64_t kJan31Last = 1706745599;    // 2024-01-31 23:59:59
constexpr int64_t kFeb1 = 1706745600;         // 2024-02-01 00:00:00
constexpr int64_t kFeb10 = 1707523200;        // 2024-02-10 00:00:00
constexpr int64_t kMar5 = 1709596800;         // 2024-03-05 00:00:00
constexpr int64_t kMar10 = 1710028800;        // 2024-03-10 00:00:00
constexpr int64_t kMay10of2023 = 1683676800;  // 2023-05-10 00:00:00

// Fills the text columns an insert needs and copies the type into event_name; a ts of 0 asks
// InsertEvent to stamp the current time, as InsertFillsTimesAndFitsTextToTheColumns shows.
EventRow event(int64_t site, int64_t ts, std::string type = "pageview", std::string path = "/") {
  EventRow r;
  r.site_id = site;
  r.ts = ts;
  r.event_type = std::move(type);
  r.event_name = r.event_type;
  r.path = std::move(path);
  r.session_id = "s1";
  r.visitor_id = "v1";
  r.props_json = "{}";
  return r;
}

// A time of zero or below stands for now, so it names the current month's table. In a zone five
// and a half hours ahead, 19800 seconds (5.5 x 3600) before the UTC end of January is the last
// local second of January, and one second later is already local February.
TEST(EventTableNames, MonthOfTheLocalTime) {
  zb::test::ScopedTimeZone utc("UTC0");
  EXPECT_EQ(EventTableForUnix(kJan31Last), "zb_events_202401");
  EXPECT_EQ(EventTableForUnix(kFeb1), "zb_events_202402");
  EXPECT_EQ(EventTableForUnix(0), "zb_events_" + local_month_key(now_unix()));
  EXPECT_EQ(EventTableForUnix(-5), EventTableForUnix(0));
  {
    // Half past five ahead of UTC: 23:59:59 on 31 January local is 18:29:59 UTC.
    zb::test::ScopedTimeZone india("<+0530>-5:30");
    EXPECT_EQ(EventTableForUnix(kJan31Last - 19800), "zb_events_202401");
    EXPECT_EQ(EventTableForUnix(kJan31Last - 19800 + 1), "zb_events_202402");
  }
}

// Only the bare legacy name, or the lower-case prefix followed by exactly six digits, passes;
// upper case, a seventh digit, a letter, a trailing backquote, another table or an empty suffix
// all fail.
TEST(EventTableNames, ValidNames) {
  EXPECT_TRUE(is_event_table_name("zb_events"));
  EXPECT_TRUE(is_event_table_name("zb_events_202401"));
  for (const char* bad : {"zb_events_2024", "ZB_EVENTS_202401", "zb_events_2024011", "zb_events_20240a",
                          "zb_events_202401`", "zb_sessions", "", "zb_events_"}) {
    EXPECT_FALSE(is_event_table_name(bad)) << bad;
  }
}

// Gives this month's table and the next one's. On January 31, in 2024 and 2023 alike, the second
// table is March's rather than February's, while mid-January gives February and mid-December rolls
// into January of the next year.
TEST(EventTableNames, StartUpTablesCarryAnOverflowingDay) {
  zb::test::ScopedTimeZone utc("UTC0");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(event_shard_tables_at(1706702400), (P{"zb_events_202401", "zb_events_202403"}));  // 2024-01-31
  EXPECT_EQ(event_shard_tables_at(1675166400), (P{"zb_events_202301", "zb_events_202303"}));  // 2023-01-31
  EXPECT_EQ(event_shard_tables_at(kJan15), (P{"zb_events_202401", "zb_events_202402"}));
  EXPECT_EQ(event_shard_tables_at(1734220800), (P{"zb_events_202412", "zb_events_202501"}));  // 2024-12-15
}

// Sizes use steps of 1024 with one decimal from KB up, stay in TB past it, and show negatives as 0
// B; one byte short of a megabyte stays in KB and rounds to 1024.0 KB.
TEST(EventTableLabels, SizesMonthsAndValues) {
  const std::pair<int64_t, const char*> sizes[] = {
      {-1, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {1024 * 1024, "1.0 MB"},
      {int64_t{5} * 1024 * 1024 * 1024, "5.0 GB"},
      {int64_t{2048} * 1024 * 1024 * 1024 * 1024, "2048.0 TB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(formatBytesShard(n), want) << n;

  // A six-character key becomes a year and month label with no leading zero on the month; any
  // other key, the legacy one included, comes back unchanged.
  EXPECT_EQ(formatMonthLabelShard("202403"), "2024 年 3 月");
  EXPECT_EQ(formatMonthLabelShard("202410"), "2024 年 10 月");
  EXPECT_EQ(formatMonthLabelShard("legacy"), "legacy");
  EXPECT_EQ(formatMonthLabelShard("2024031"), "2024031");

  // Text converts only when all of it is a number, so "4x" gives 0; a double is truncated, an
  // unsigned value converts, and an empty value gives 0 or an empty string.
  EXPECT_EQ(toInt64Shard(db::Value{std::string("42")}), 42);
  EXPECT_EQ(toInt64Shard(db::Value{std::string("4x")}), 0);
  EXPECT_EQ(toInt64Shard(db::Value{2.9}), 2);
  EXPECT_EQ(toInt64Shard(db::Value{uint64_t{7}}), 7);
  EXPECT_EQ(toInt64Shard(db::Value{}), 0);
  EXPECT_EQ(toStringShard(db::Value{int64_t{-3}}), "-3");
  EXPECT_EQ(toStringShard(db::Value{db::Bytes{"raw"}}), "raw");
  EXPECT_EQ(toStringShard(db::Value{}), "");
}

// Fixture over a test schema database. tables() and range() mark the test failed on an error and
// then return an empty list, so later comparisons fail instead of dereferencing an error; insert()
// stops the test on one. utc_ is declared before current_, so the zone is already UTC when the
// current table name is computed.
class EventTablesTest : public test::SchemaDbTest {
 protected:
  std::vector<std::string> tables() {
    auto t = listEventTables(*db);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? *t : std::vector<std::string>{};
  }
  void insert(const EventRow& r) {
    auto done = InsertEvent(*db, r);
    ASSERT_TRUE(done) << done.error().message;
  }
  std::vector<std::string> range(int64_t from, int64_t to) {
    auto t = eventTablesForRange(*db, from, to);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? *t : std::vector<std::string>{};
  }

  zb::test::ScopedTimeZone utc_{"UTC0"};
  // A time of zero means now, so this is the current month's table.
  const std::string current_ = EventTableForUnix(0);
};

// Each bad name, one of them trying to close the backquote and add SQL, must fail with its own
// message before anything runs: afterwards no table exists, and the valid legacy name still
// creates its table.
TEST_F(EventTablesTest, EnsureRefusesBadNamesAndIssuesNothing) {
  for (const char* bad : {"zb_events_2024", "ZB_EVENTS_202401", "zb_events_202401` (x INT); --"}) {
    auto r = EnsureEventTable(*db, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("invalid event table: ") + bad);
  }
  EXPECT_TRUE(tables().empty());
  ASSERT_TRUE(EnsureEventTable(*db, "zb_events"));
  EXPECT_EQ(tables(), std::vector<std::string>{"zb_events"});
}

// Reads the new table back from information_schema to pin every column's type and nullability in
// order, each index with its column order, and the table's comment, engine and collation;
// props_json is the only column allowed NULL.
TEST_F(EventTablesTest, DefinitionColumnsAndKeys) {
  ASSERT_TRUE(EnsureEventTable(*db, "zb_events_202401"));
  auto cols = db->GetAllPrepared(
      "SELECT column_name AS n, column_type AS t, is_nullable AS nl FROM information_schema.columns "
      "WHERE table_schema = DATABASE() AND table_name = 'zb_events_202401' ORDER BY ordinal_position");
  ASSERT_TRUE(cols);
  std::vector<std::string> got;
  for (const auto& c : *cols) got.push_back(toStr(c["n"]) + " " + toStr(c["t"]) + " " + toStr(c["nl"]));
  const std::vector<std::string> want = {
      "id bigint(20) unsigned NO",      "site_id int(10) unsigned NO",    "visitor_id varchar(64) NO",
      "session_id varchar(64) NO",      "user_id varchar(64) NO",         "event_type varchar(32) NO",
      "event_name varchar(64) NO",      "path varchar(512) NO",           "url_template varchar(512) NO",
      "referrer varchar(1024) NO",      "channel varchar(32) NO",         "search_engine varchar(32) NO",
      "search_keyword varchar(128) NO", "is_bot tinyint(4) NO",           "is_new_visitor tinyint(4) NO",
      "utm_source varchar(128) NO",     "utm_medium varchar(128) NO",     "utm_campaign varchar(128) NO",
      "utm_term varchar(128) NO",       "utm_content varchar(128) NO",    "props_json mediumtext YES",
      "ts int(10) unsigned NO",         "created_at int(10) unsigned NO",
  };
  EXPECT_EQ(got, want);
  auto keys = db->GetAllPrepared(
      "SELECT index_name AS k, GROUP_CONCAT(column_name ORDER BY seq_in_index) AS c FROM "
      "information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name = 'zb_events_202401' GROUP BY index_name ORDER BY "
      "index_name");
  ASSERT_TRUE(keys);
  std::vector<std::string> key_list;
  for (const auto& k : *keys) key_list.push_back(toStr(k["k"]) + "(" + toStr(k["c"]) + ")");
  EXPECT_EQ(key_list, (std::vector<std::string>{"idx_site_channel(site_id,channel,ts)",
                                                "idx_site_event(site_id,event_name,ts)",
                                                "idx_site_ts(site_id,ts)", "PRIMARY(id)"}));
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
          "AND table_name = 'zb_events_202401' AND table_comment = '原始事件按月分表' AND engine = 'InnoDB' "
          "AND table_collation = 'utf8mb4_unicode_ci'"),
      1);
}

// The row's ts is the last second of January while created_at is in February, and the row lands in
// January's table, so ts alone picks the table; the 2023 row creates a table of its own.
TEST_F(EventTablesTest, InsertGoesToTheMonthOfTheEventTime) {
  EventRow r = event(3, kJan31Last, "click", "/checkout");
  r.channel = "organic_search";
  r.search_keyword = "shoes";
  r.is_bot = 1;
  r.utm_source = "news";
  r.props_json = R"({"x":0.5})";
  r.created_at = kFeb1 + 5;
  insert(r);
  insert(event(3, kMay10of2023));
  EXPECT_EQ(tables(), (std::vector<std::string>{"zb_events_202305", "zb_events_202401"}));

  const auto got = row("SELECT * FROM zb_events_202401");
  EXPECT_EQ(toInt64(got["site_id"]), 3);
  EXPECT_EQ(toStr(got["event_type"]), "click");
  EXPECT_EQ(toStr(got["path"]), "/checkout");
  EXPECT_EQ(toStr(got["channel"]), "organic_search");
  EXPECT_EQ(toStr(got["search_keyword"]), "shoes");
  EXPECT_EQ(toInt64(got["is_bot"]), 1);
  EXPECT_EQ(toStr(got["utm_source"]), "news");
  EXPECT_EQ(toStr(got["props_json"]), R"({"x":0.5})");
  EXPECT_EQ(toInt64(got["ts"]), kJan31Last);
  EXPECT_EQ(toInt64(got["created_at"]), kFeb1 + 5);
}

// Every member of the row reaches the column of its name (a member written to another column
// fails here; one without a column fails the build).
TEST_F(EventTablesTest, EveryRowMemberReachesTheColumnOfItsName) {
  EventRow r;
  const std::pair<const char*, std::string*> texts[] = {
      {"visitor_id", &r.visitor_id},
      {"session_id", &r.session_id},
      {"user_id", &r.user_id},
      {"event_type", &r.event_type},
      {"event_name", &r.event_name},
      {"path", &r.path},
      {"url_template", &r.url_template},
      {"referrer", &r.referrer},
      {"channel", &r.channel},
      {"search_engine", &r.search_engine},
      {"search_keyword", &r.search_keyword},
      {"utm_source", &r.utm_source},
      {"utm_medium", &r.utm_medium},
      {"utm_campaign", &r.utm_campaign},
      {"utm_term", &r.utm_term},
      {"utm_content", &r.utm_content},
      {"props_json", &r.props_json},
  };
  for (const auto& [name, member] : texts) *member = std::string("v-") + name;
  const std::pair<const char*, int64_t*> numbers[] = {
      {"site_id", &r.site_id}, {"is_bot", &r.is_bot},         {"is_new_visitor", &r.is_new_visitor},
      {"ts", &r.ts},           {"created_at", &r.created_at},
  };
  // Numbers count up from kJan15, so ts, the fourth of them, stays in January and the row lands in
  // zb_events_202401; is_bot and is_new_visitor are then reset to small values that fit their
  // tinyint columns while still differing from each other.
  int64_t n = kJan15;
  for (const auto& [name, member] : numbers) *member = n++;
  r.is_bot = 2;
  r.is_new_visitor = 3;
  insert(r);
  const auto got = row("SELECT * FROM zb_events_202401");
  // The two lists plus id must cover every column the row read back has.
  EXPECT_EQ(got.size(), std::size(texts) + std::size(numbers) + 1);  // and id
  for (const auto& [name, member] : texts) EXPECT_EQ(toStr(got[name]), *member) << name;
  for (const auto& [name, member] : numbers) EXPECT_EQ(toInt64(got[name]), *member) << name;
}

// ts and created_at left at 0 are filled with the current time. Text longer than its column is cut
// to the column's width in characters, not bytes: 60 letters and four two-character words would be
// 66, and 60 plus 4 fit the 64 allowed. Invalid UTF-8 is replaced by U+FFFD.
TEST_F(EventTablesTest, InsertFillsTimesAndFitsTextToTheColumns) {
  EventRow r = event(1, 0, std::string(40, 't'));
  r.event_name = std::string(70, 'n');
  r.visitor_id = std::string(60, 'v') + "中文中文中文";  // 66 characters
  r.utm_campaign = "bad\xff utf8";
  const int64_t before = now_unix();
  insert(r);
  const auto got = row("SELECT * FROM `" + current_ + "`");
  EXPECT_GE(toInt64(got["ts"]), before);
  EXPECT_GE(toInt64(got["created_at"]), before);
  EXPECT_EQ(toStr(got["event_type"]), std::string(32, 't'));
  EXPECT_EQ(toStr(got["event_name"]), std::string(64, 'n'));
  EXPECT_EQ(toStr(got["visitor_id"]), std::string(60, 'v') + "中文中文");
  EXPECT_EQ(toStr(got["utm_campaign"]), "bad\xEF\xBF\xBD utf8");
}

// After the table is dropped outside the code, the next insert recreates it rather than failing,
// so only the second row is there.
TEST_F(EventTablesTest, InsertRecreatesATableDroppedBehindItsBack) {
  insert(event(1, kJan15));
  exec("DROP TABLE zb_events_202401");
  insert(event(1, kJan15 + 1));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_events_202401"), 1);
}

// Year 10000 gives a seven-digit month key, which fails the name check, so the insert reports it
// and creates no table.
TEST_F(EventTablesTest, InsertRefusesAnUnnameableYear) {
  auto r = InsertEvent(*db, event(1, int64_t{253402300800}));  // year 10000
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid event table: zb_events_1000001");
  EXPECT_TRUE(tables().empty());
}

// EventsFromAlias returns a FROM clause: one table is named directly with its alias, several are
// wrapped in a UNION ALL subquery. A blank alias falls back to e and blanks around an alias are
// trimmed.
TEST_F(EventTablesTest, RangesPickMonthsAndAlwaysTheLegacyTable) {
  // No table at all: the current month's is made on the spot.
  auto none = EventsFromAlias(*db, kFeb10, kMar5, "");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->sql, "`" + current_ + "` e");
  EXPECT_EQ(tables(), std::vector<std::string>{current_});
  exec("DROP TABLE `" + current_ + "`");

  // Only the legacy table: it alone, nothing created.
  ASSERT_TRUE(EnsureEventTable(*db, "zb_events"));
  auto legacy = EventsFromAlias(*db, kFeb10, kMar5, " x ");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->sql, "`zb_events` x");
  EXPECT_EQ(tables(), std::vector<std::string>{"zb_events"});

  // Next month's table has to exist too, so the open-ended ranges show whether they reach it.
  const std::string next = event_shard_tables_at(now_unix()).second;
  for (const std::string& t : {std::string("zb_events_202401"), std::string("zb_events_202402"),
                               std::string("zb_events_202403"), current_, next}) {
    ASSERT_TRUE(EnsureEventTable(*db, t));
  }
  // The legacy table leads every list, then the months in order. A zero end with a real start
  // stops at the current month, a zero start begins at the earliest table, and two zeros take
  // every table, next month's too.
  EXPECT_EQ(range(kFeb10, kMar5),
            (std::vector<std::string>{"zb_events", "zb_events_202402", "zb_events_202403"}));
  EXPECT_EQ(range(kMar5, 0), (std::vector<std::string>{"zb_events", "zb_events_202403", current_}));
  EXPECT_EQ(range(0, kJan15), (std::vector<std::string>{"zb_events", "zb_events_202401"}));
  EXPECT_EQ(range(0, 0).size(), 6u);  // every table, next month's included

  auto several = EventsFromAlias(*db, kFeb10, kMar5, "e");
  ASSERT_TRUE(several);
  EXPECT_EQ(several->sql,
            "(SELECT * FROM `zb_events` UNION ALL SELECT * FROM `zb_events_202402` UNION ALL SELECT * FROM "
            "`zb_events_202403`) e");
  // Without a scope the union binds no arguments.
  EXPECT_TRUE(several->args.empty());
}

// With a scope every branch selects only the listed columns and carries its own site and time
// filters, so the six arguments are three per table and the caller's own arguments follow them. Of
// the five rows only site 5's two inside [kJan30, kFeb10) are counted. A column name outside the
// table's columns fails the whole call with its own message.
TEST_F(EventTablesTest, ScopedRangesFilterInsideEveryBranch) {
  insert(event(5, kJan31Last));
  insert(event(5, kFeb1));
  insert(event(6, kFeb1));       // another site
  insert(event(5, kJan30 - 1));  // before the window
  insert(event(5, kMar10));      // after it

  EventScope scope;
  scope.site_id = 5;
  scope.ts_min = kJan30;
  scope.ts_before = kFeb10;
  scope.columns = {"site_id", "ts", "event_type"};
  auto from = EventsFromAlias(*db, kJan30, kFeb10, "e", scope);
  ASSERT_TRUE(from) << from.error().message;
  EXPECT_EQ(
      from->sql,
      "(SELECT `site_id`, `ts`, `event_type` FROM `zb_events_202401` WHERE `site_id` = ? AND `ts` >= ? AND "
      "`ts` < ? UNION ALL SELECT `site_id`, `ts`, `event_type` FROM `zb_events_202402` WHERE `site_id` = ? "
      "AND `ts` >= ? AND `ts` < ?) e");
  EXPECT_EQ(from->args.size(), 6u);
  Args args = from->args;
  args.emplace_back(std::string("pageview"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + from->sql + " WHERE e.event_type = ?", args), 2);

  scope.columns = {"ts", "props_json; DROP TABLE x"};
  auto bad = EventsFromAlias(*db, kJan30, kFeb10, "e", scope);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid event column: props_json; DROP TABLE x");
}

// Rows before the given time are left out even when they share its month's table, while rows of
// every site count, today's included.
TEST_F(EventTablesTest, CountEventsSinceCoversEveryTableFromThatMonth) {
  insert(event(1, kJan15));
  insert(event(2, kJan31Last));
  insert(event(1, kFeb1));
  insert(event(1, 0));  // now
  auto n = CountEventsSince(*db, kJan30);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 3);
  auto all = CountEventsSince(*db, 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 4);
}

// scan_events reads the scope's tables in pages of the given size and calls back once per row with
// ts and id added after the scope's columns, merging rows from all tables by time. The legacy
// rows, written by raw SQL, test the order on equal times; site 8's row and the row of January 15
// must be filtered out, and a page size of 2 forces several pages.
TEST_F(EventTablesTest, ScanMergesTablesInTimeOrderAcrossPages) {
  ASSERT_TRUE(EnsureEventTable(*db, "zb_events"));
  exec(
      "INSERT INTO zb_events (site_id, event_type, session_id, ts) VALUES (9, 'legacy', 'L1', 1706745600), "
      "(9, 'legacy', 'L2', 1706572801), (8, 'other', 'X', 1706572802)");
  insert(event(9, kJan30, "a"));
  insert(event(9, kJan30 + 1, "b"));
  insert(event(9, kJan30 + 1, "c"));
  insert(event(9, kFeb1, "d"));
  insert(event(9, kFeb1 + 1, "e"));
  insert(event(9, kJan15, "too-early"));

  EventScope scope;
  scope.site_id = 9;
  scope.ts_min = kJan30;
  scope.columns = {"event_type"};
  std::vector<std::string> seen;
  auto done = scan_events(*db, scope, "", 2, [&](const std::vector<db::Value>& r) {
    ASSERT_EQ(r.size(), 3u);  // event_type, ts, id
    seen.push_back(toStr(r[0]));
  });
  ASSERT_TRUE(done) << done.error().message;
  // Equal times: the legacy table first, then by id.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "legacy", "b", "c", "legacy", "d", "e"}));

  seen.clear();
  // The extra condition is applied to every table's query, so both legacy rows disappear.
  ASSERT_TRUE(scan_events(*db, scope, "`event_type` <> 'legacy'", 1000,
                          [&](const std::vector<db::Value>& r) { seen.push_back(toStr(r[0])); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Tables come newest month first with the legacy table last. The current month's table cannot be
// dropped and, being empty, reports zero times; a past month reports its row count, time span and
// size label; the legacy table gets its own label and can be dropped.
TEST_F(EventTablesTest, ListShowsSizesTimesAndOrder) {
  insert(event(1, kJan15));
  insert(event(1, kJan31Last));
  ASSERT_TRUE(EnsureEventTable(*db, current_));
  ASSERT_TRUE(EnsureEventTable(*db, "zb_events"));
  exec("INSERT INTO zb_events (site_id, event_type, ts) VALUES (1, 'pageview', 1600000000)");

  auto list = ListEventTableMeta(*db);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  const EventTableMeta& cur = (*list)[0];
  const EventTableMeta& jan = (*list)[1];
  const EventTableMeta& old = (*list)[2];

  EXPECT_EQ(cur.TableName, current_);
  EXPECT_TRUE(cur.IsCurrentMonth);
  EXPECT_FALSE(cur.CanDrop);
  EXPECT_EQ(cur.MinTS, 0);
  EXPECT_EQ(cur.MaxTS, 0);

  EXPECT_EQ(jan.TableName, "zb_events_202401");
  EXPECT_EQ(jan.MonthKey, "202401");
  EXPECT_EQ(jan.MonthLabel, "2024 年 1 月");
  EXPECT_EQ(jan.RowCount, 2);
  EXPECT_EQ(jan.MinTS, kJan15);
  EXPECT_EQ(jan.MaxTS, kJan31Last);
  EXPECT_TRUE(jan.CanDrop);
  EXPECT_FALSE(jan.IsLegacy);
  EXPECT_GT(jan.DataSize, 0);
  EXPECT_EQ(jan.DataSizeLabel, formatBytesShard(jan.DataSize));

  EXPECT_EQ(old.TableName, "zb_events");
  EXPECT_EQ(old.MonthKey, "legacy");
  EXPECT_EQ(old.MonthLabel, "旧版单表（zb_events）");
  EXPECT_TRUE(old.IsLegacy);
  EXPECT_TRUE(old.CanDrop);
  EXPECT_EQ(old.RowCount, 1);
}

// Names are trimmed and lower-cased before the check, so a padded upper-case spelling of the
// current table is refused too. A message echoes the normalized name and cuts a long one to 64
// characters with an ellipsis. The messages come from the language files, so locales are loaded
// first.
TEST_F(EventTablesTest, DropChecksEveryNameBeforeDroppingAny) {
  // The refusals are told in the console's words.
  core::set_language_dir(std::string(ZB_SOURCE_DIR) + "/language");
  ASSERT_TRUE(core::InitLocales().has_value());
  for (const char* t : {"zb_events_202401", "zb_events_202402", "zb_events_202403"}) {
    ASSERT_TRUE(EnsureEventTable(*db, t));
  }
  ASSERT_TRUE(EnsureEventTable(*db, current_));
  const std::vector<std::string> all = {"zb_events_202401", "zb_events_202402", "zb_events_202403", current_};

  // A refused name anywhere in the list refuses the whole list: nothing is dropped.
  struct Refusal {
    std::vector<std::string> names;
    std::string message;
  };
  const Refusal refusals[] = {
      {{current_}, "The current month's event table cannot be dropped: " + current_},
      {{"zb_events_202401", " ZB_EVENTS_" + current_.substr(10) + " "},
       "The current month's event table cannot be dropped: " + current_},
      {{"zb_events_202402", "zb_sessions", "zb_events_202403"}, "Not an event table: zb_sessions"},
      {{"zb_events_202401", "zb_events_2024"}, "Not an event table: zb_events_2024"},
      {{"zb_events_202401", "zb_events_202401`; DROP TABLE zb_users; --"},
       "Not an event table: zb_events_202401`; drop table zb_users; --"},
      {{"zb_events_202401", std::string(300, 'x')}, "Not an event table: " + std::string(64, 'x') + "…"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    auto refused = DropEventTables(*db, r.names);
    EXPECT_EQ(refused.dropped, 0);
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().message, r.message);
    EXPECT_EQ(tables(), all);
  }

  // A blank name is skipped, a table that does not exist is passed over, and the repeated name is
  // dropped once, so one drop is counted; zb_sessions, never named here, is still there.
  auto some = DropEventTables(*db, {" ZB_EVENTS_202401 ", "", "zb_events_199901", "zb_events_202401"});
  EXPECT_TRUE(some.status);
  EXPECT_EQ(some.dropped, 1);  // the missing table is passed over, a repeated name counted once
  EXPECT_EQ(tables(), (std::vector<std::string>{"zb_events_202402", "zb_events_202403", current_}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                   "AND table_name = 'zb_sessions'"),
            1);

  // A dropped month is made again by its next event.
  insert(event(1, kJan15));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_events_202401"), 1);
}

// A null database is accepted as success; with a real one start-up creates exactly the current and
// the next month's tables.
TEST_F(EventTablesTest, StartUpCreatesThisAndNextMonth) {
  ASSERT_TRUE(MigrateAllEventShardTables(nullptr));
  ASSERT_TRUE(MigrateAllEventShardTables(db.get()));
  const auto [cur, next] = event_shard_tables_at(now_unix());
  std::vector<std::string> want = {cur, next};
  EXPECT_EQ(tables(), want);
}

}  // namespace
}  // namespace zb::pipeline
