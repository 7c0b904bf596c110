// The event-table page: the listing and the drop of ticked tables with its refusals.
#include <gtest/gtest.h>

#include "admin/console_fixture.h"
#include "pipeline/event_tables.h"

namespace zb::admin::testing {
namespace {

// Fixture for the event-table page: on top of the console fixture it creates two past month tables
// and the table that EventTableForUnix gives for 0, which these tests treat as the current month's
// table.
class EventTablesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // The base SetUp opens the database and starts the server; if it failed fatally, going on
    // would use a handle that is not there.
    if (HasFatalFailure()) return;
    current = pipeline::EventTableForUnix(0);
    // The ASSERT inside the loop ends SetUp at the first table that cannot be created, and names
    // it in the failure.
    for (const std::string& t : {std::string("zb_events_202001"), std::string("zb_events_202002"), current})
      ASSERT_TRUE(pipeline::EnsureEventTable(*db, t).has_value()) << t;
    // Only the January table gets rows; February and the current table stay empty.
    exec(
        "INSERT INTO zb_events_202001 (site_id, event_type, ts) VALUES (1, 'pageview', 1578000000), "
        "(1, 'pageview', 1579000000)");
  }
  // Counts the matches in information_schema for the connected schema, so the result is true only
  // when exactly one table has this name.
  bool exists(const std::string& table) {
    return scalar(
               "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
               "TABLE_NAME = ?",
               {table}) == 1;
  }
  // Posts a drop with the suite's valid token and one tables= pair per name, escaped so that
  // spaces and backticks reach the handler as typed. The default kJSON header asks for the JSON
  // answer; passing {} gets the page answer, a redirect.
  test::HttpReply drop(const std::vector<std::string>& names, test::HeaderList h = kJSON) {
    std::string body = "csrf_token=" + std::string(kCSRF);
    for (const auto& n : names) body += "&tables=" + util::query_escape(n);
    return send("POST", "/admin/event-tables", &admin, body, std::move(h));
  }
  std::string current;
};

TEST_F(EventTablesTest, ListsTablesWithTotals) {
  auto r = send("GET", "/admin/event-tables", &admin);
  ASSERT_EQ(r.status, 200);
  size_t newest = r.body.find("data-table=\"" + current + "\"");
  size_t jan = r.body.find("data-table=\"zb_events_202001\"");
  ASSERT_NE(newest, std::string::npos);
  ASSERT_NE(jan, std::string::npos);
  EXPECT_LT(newest, jan);                                              // newest month first
  EXPECT_NE(r.body.find("<td>January 2020</td>"), std::string::npos);  // in the console's language
  // The current month's table offers no box to tick; old ones do.
  EXPECT_EQ(r.body.find("value=\"" + current + "\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"tables\" value=\"zb_events_202001\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"csrf_token\" value=\"" + std::string(kCSRF) + "\""), std::string::npos);
}

// Each language names the months and answers the drop in its own words.
TEST_F(EventTablesTest, MonthsAndMessagesInTheConsoleLanguage) {
  // Rewrites config.json so that ?lang= on a request chooses the language.
  allow_language_switch();
  struct Case {
    const char* lang;
    const char* month;
    const char* dropped;
    const char* empty;
    const char* table;  // dropped by this case
  } cases[] = {
      {"en", "February 2020", "Event tables dropped: 1.", "Tick at least one table to drop.",
       "zb_events_202001"},
      {"zh-cn", "2020年2月", "已成功删除 1 张事件分表", "请至少选择一张要删除的事件表", "zb_events_202002"}};
  // Both cases run in one fixture, one after the other, so each drops a different table. The
  // English case drops January, and February is still there for the Chinese case to list as its
  // month before it drops February.
  for (const auto& c : cases) {
    const std::string lang = std::string("?lang=") + c.lang;
    auto page = send("GET", "/admin/event-tables" + lang, &admin);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<td>" + std::string(c.month) + "</td>"), std::string::npos) << c.lang;
    // No Chinese year sign on the English page shows that its month names do not fall back to the
    // other pack.
    if (std::string(c.lang) == "en") {
      EXPECT_EQ(page.body.find("年"), std::string::npos);
    }
    // A post with only the token has nothing ticked and gets the empty-selection message.
    auto none = send("POST", "/admin/event-tables" + lang, &admin, "csrf_token=" + std::string(kCSRF), kJSON);
    EXPECT_EQ(Json::parse(none.body)["message"], c.empty) << none.body;
    auto dropped = send("POST", "/admin/event-tables" + lang, &admin,
                        "csrf_token=" + std::string(kCSRF) + "&tables=" + c.table, kJSON);
    EXPECT_EQ(Json::parse(dropped.body)["message"], c.dropped) << dropped.body;
  }
}

TEST_F(EventTablesTest, DropsTickedTables) {
  // The second name has spaces around it and is in capitals, yet the answer counts 2 and
  // zb_events_202002 is gone afterwards.
  auto r = drop({"zb_events_202001", " ZB_EVENTS_202002 "});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = body_json(r);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["message"], "Event tables dropped: 2.");
  EXPECT_EQ(j["data"], Json::parse(R"({"message":"Event tables dropped: 2.","ok":2,"reload":true})"));
  EXPECT_FALSE(exists("zb_events_202001"));
  EXPECT_FALSE(exists("zb_events_202002"));
  EXPECT_TRUE(exists(current));
  // The audit row has no user (user_id 0), and its detail holds the count of dropped tables as
  // text.
  auto a = row("SELECT * FROM zb_audit_logs WHERE action = 'event_tables.drop'");
  EXPECT_EQ(db::toInt64(a["admin_id"]), admin.id);
  EXPECT_EQ(db::toInt64(a["user_id"]), 0);
  EXPECT_EQ(db::toStr(a["target_type"]), "event_tables");
  EXPECT_EQ(db::toStr(a["detail"]), "2");

  // A table that is not there is passed over and not counted; the page answer redirects.
  auto page = drop({"zb_events_201901"}, {});
  // ok=0 because the missing table is not counted, and it is not refused either.
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/admin/event-tables?ok=0");
}

TEST_F(EventTablesTest, NothingTicked) {
  // A list that is empty and a list with only a blank name both count as nothing ticked.
  for (const auto& names : {std::vector<std::string>{}, std::vector<std::string>{" "}}) {
    auto j = drop(names);
    EXPECT_EQ(j.status, 400);
    EXPECT_EQ(body_json(j)["message"], "Tick at least one table to drop.");
    auto page = drop(names, {});
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("Location"), "/admin/event-tables?err=empty");
  }
  EXPECT_EQ(audit_count("event_tables.drop"), 0);
}

TEST_F(EventTablesTest, EveryRefusalDropsNothing) {
  // The unsuffixed table has to survive every refused case below and is only dropped at the end.
  ASSERT_TRUE(pipeline::EnsureEventTable(*db, "zb_events").has_value());  // an older installation's table
  struct Case {
    const char* name;
    std::vector<std::string> tables;
    std::string message;
  };
  // Each case that has an acceptable old table before the refused name shows that the whole list
  // is checked before anything is dropped: January is still there after each case. The quoting
  // case is refused as one whole name, including the comma and backtick.
  const Case cases[] = {
      {"current month", {current}, "The current month's event table cannot be dropped: " + current},
      {"current month after an old one",
       {"zb_events_202001", current},
       "The current month's event table cannot be dropped: " + current},
      {"another table", {"zb_events_202001", "zb_users"}, "Not an event table: zb_users"},
      {"a name like one", {"zb_events_202001", "zb_events_2020011"}, "Not an event table: zb_events_2020011"},
      {"quoting", {"zb_events_202001`, zb_users"}, "Not an event table: zb_events_202001`, zb_users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = drop(c.tables);
    EXPECT_EQ(j.status, 400);
    EXPECT_EQ(body_json(j)["message"], c.message);
    auto page = drop(c.tables, {});
    EXPECT_EQ(page.status, 302);
    // The page answer carries the JSON message, query-escaped, in err.
    EXPECT_EQ(page.header("Location"), "/admin/event-tables?err=" + util::query_escape(c.message));
    // All five tables are checked after every case, so a partial drop in any case would show up
    // here.
    for (const std::string& t : {std::string("zb_events_202001"), std::string("zb_events_202002"), current,
                                 std::string("zb_events"), std::string("zb_users")})
      EXPECT_TRUE(exists(t)) << t;
  }
  EXPECT_EQ(audit_count("event_tables.drop"), 0);
  // The legacy table of an older installation may go.
  auto legacy = drop({"zb_events"});
  EXPECT_EQ(legacy.status, 200);
  EXPECT_FALSE(exists("zb_events"));
}

TEST_F(EventTablesTest, CurrentMonthIsRefused) {
  auto j = drop({current});
  EXPECT_EQ(j.status, 400);
  EXPECT_EQ(body_json(j)["message"], "The current month's event table cannot be dropped: " + current);
  auto page = drop({current}, {});
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"),
            "/admin/event-tables?err=" +
                util::query_escape("The current month's event table cannot be dropped: " + current));
  EXPECT_TRUE(exists(current));
}

// A wrong token is refused with 403 in both modes; the page answer is the message as plain text
// with a trailing newline.
TEST_F(EventTablesTest, TokenIsChecked) {
  std::string body = "csrf_token=wrong&tables=zb_events_202001";
  auto j = send("POST", "/admin/event-tables", &admin, body, kJSON);
  EXPECT_EQ(j.status, 403);
  EXPECT_EQ(body_json(j)["message"], "The form has expired; reload the page and try again.");
  auto page = send("POST", "/admin/event-tables", &admin, body);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "The form has expired; reload the page and try again.\n");
  EXPECT_TRUE(exists("zb_events_202001"));
}

}  // namespace
}  // namespace zb::admin::testing
