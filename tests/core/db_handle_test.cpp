// Opening the database from the configuration, and the process-wide handle: InitDB, GetDB and
// CloseDB.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/convert.h"
#include "support/db/test_db.h"
#include "support/log_capture.h"

namespace zb::core {

using db::PoolStats;
using db::toInt;
using db::toStr;
namespace {

// The log capture starts after the base SetUp, so it only holds lines from the test's own InitDB
// calls; TearDown closes the published handle so the next test starts with GetDB() null.
class DbHandle : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
    EXPECT_TRUE(CloseDB());
    test::DbTest::TearDown();
  }
  std::vector<std::string> logLines() const { return log_->lines(); }
  // Optional so the capture lives only between SetUp and TearDown.
  std::optional<test::LogCapture> log_;
};

// Exactly one log line, naming host, port and database; without limits of its own the pool allows
// 30 open connections.
TEST_F(DbHandle, InitPublishesTheHandleAndLogsWhereItConnected) {
  ASSERT_EQ(GetDB(), nullptr);
  auto db1 = InitDB(&config);
  ASSERT_TRUE(db1) << db1.error().message;
  EXPECT_EQ(GetDB(), *db1);
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_EQ(logLines()[0], "[db] MySQL connected " + config.database.host + ":" + config.database.port + "/" +
                               testDb->name());
  PoolStats s = (*db1)->raw_pool().stats();
  EXPECT_EQ(s.max_open, 30);
  auto one = GetDB()->GetOnePrepared("SELECT 1");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(toInt(**one), 1);
}

TEST_F(DbHandle, ConfiguredPoolLimitsAreUsed) {
  config.database.max_open_conns = 7;
  config.database.max_idle_conns = 3;
  auto db1 = InitDB(&config);
  ASSERT_TRUE(db1) << db1.error().message;
  EXPECT_EQ((*db1)->raw_pool().stats().max_open, 7);
}

// Neither a refused ping nor a null config replaces the published handle, and only the first,
// successful InitDB writes a log line.
TEST_F(DbHandle, FailedInitKeepsTheEarlierHandleInService) {
  auto db1 = InitDB(&config);
  ASSERT_TRUE(db1);
  Config bad = config;
  bad.database.port = "1";
  auto failed = InitDB(&bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("mysql ping: ")) << failed.error().message;
  EXPECT_EQ(GetDB(), *db1);
  EXPECT_TRUE(GetDB()->GetOnePrepared("SELECT 1"));
  EXPECT_EQ(InitDB(nullptr).error().message, "config nil");
  EXPECT_EQ(GetDB(), *db1);
  EXPECT_EQ(logLines().size(), 1u);
}

// The first pool held one open connection after its query; once InitDB replaces it, that pool is
// closed, and anyone still holding the old pointer gets "sql: database is closed".
TEST_F(DbHandle, SecondInitClosesTheFirstPool) {
  auto db1 = InitDB(&config);
  ASSERT_TRUE(db1);
  ASSERT_TRUE((*db1)->GetOnePrepared("SELECT 1"));
  EXPECT_EQ((*db1)->raw_pool().stats().open, 1);
  auto db2 = InitDB(&config);
  ASSERT_TRUE(db2);
  EXPECT_EQ(GetDB(), *db2);
  EXPECT_NE(*db1, *db2);
  EXPECT_EQ((*db1)->raw_pool().stats().open, 0);
  auto closed = (*db1)->GetOnePrepared("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "sql: database is closed");
  EXPECT_TRUE((*db2)->GetOnePrepared("SELECT 1"));
}

TEST_F(DbHandle, CloseClearsTheHandle) {
  auto db1 = InitDB(&config);
  ASSERT_TRUE(db1);
  EXPECT_TRUE(CloseDB());
  EXPECT_EQ(GetDB(), nullptr);
  EXPECT_FALSE((*db1)->GetOnePrepared("SELECT 1"));
  EXPECT_TRUE(CloseDB());  // nothing to do
}

using DbOpen = test::DbTest;

// OpenMySQL returns its own Database without publishing it; the padded charset is trimmed before
// the session uses it.
TEST_F(DbOpen, SessionUsesTheConfiguredCharsetAndCollation) {
  const char* q = "SELECT @@character_set_connection AS cs, @@collation_connection AS co";
  auto def = db->GetRowPrepared(q);
  ASSERT_TRUE(def && *def);
  EXPECT_EQ(toStr((**def)["cs"]), "utf8mb4");
  EXPECT_EQ(toStr((**def)["co"]), "utf8mb4_unicode_ci");

  Config other = config;
  other.database.charset = " latin1 ";
  other.database.collation = "latin1_swedish_ci";
  auto latin = OpenMySQL(&other);
  ASSERT_TRUE(latin) << latin.error().message;
  auto row = (*latin)->GetRowPrepared(q);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(toStr((**row)["cs"]), "latin1");
  EXPECT_EQ(toStr((**row)["co"]), "latin1_swedish_ci");
  EXPECT_TRUE((*latin)->Close());
}

// Each bad value is refused with its quoted text before any connection: non-word characters in
// charset or collation, a non-numeric port, a port above 65535.
TEST_F(DbOpen, OpenRefusesBadParametersBeforeConnecting) {
  struct Case {
    const char* label;
    void (*edit)(DatabaseConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"charset with SQL", [](DatabaseConfig& d) { d.charset = "utf8mb4; DROP"; },
       "mysql: invalid charset \"utf8mb4; DROP\""},
      {"collation with blank", [](DatabaseConfig& d) { d.collation = "utf8mb4 x"; },
       "mysql: invalid collation \"utf8mb4 x\""},
      {"port not a number", [](DatabaseConfig& d) { d.port = "33o6"; }, "mysql: invalid port \"33o6\""},
      {"port out of range", [](DatabaseConfig& d) { d.port = "70000"; }, "mysql: invalid port \"70000\""},
  };
  for (const auto& c : cases) {
    Config bad = config;
    c.edit(bad.database);
    auto r = OpenMySQL(&bad);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message, c.message) << c.label;
  }
  EXPECT_EQ(OpenMySQL(nullptr).error().message, "config nil");
}

// Server-side refusals keep the MySQL error code: 1045 denied access, 1049 unknown database, 2002
// no server at the address.
TEST_F(DbOpen, OpenReportsServerRefusalsAsPingFailures) {
  struct Case {
    const char* label;
    void (*edit)(DatabaseConfig&);
    int code;
  };
  const Case cases[] = {
      {"wrong password", [](DatabaseConfig& d) { d.password += "x"; }, 1045},
      {"unknown database", [](DatabaseConfig& d) { d.database += "_missing"; }, 1049},
      {"nobody listening", [](DatabaseConfig& d) { d.port = "1"; }, 2002},
  };
  for (const auto& c : cases) {
    Config bad = config;
    c.edit(bad.database);
    auto r = OpenMySQL(&bad);
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().message.starts_with("mysql ping: ")) << c.label << ": " << r.error().message;
    EXPECT_EQ(r.error().code, c.code) << c.label << ": " << r.error().message;
  }
}

// Blank host, charset and collation take defaults, while user and database are passed on
// untrimmed; both timeouts default to 30 seconds and io_timeout_sec replaces the read timeout.
TEST_F(DbOpen, BlankSettingsTakeTheirDefaults) {
  DatabaseConfig d;
  d.user = " keep ";
  d.database = " as is ";
  d.host = "  ";
  auto p = conn_params_from_config(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "127.0.0.1");
  EXPECT_EQ(p->port, 3306u);
  EXPECT_EQ(p->charset, "utf8mb4");
  EXPECT_EQ(p->collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(p->user, " keep ");
  EXPECT_EQ(p->database, " as is ");
  EXPECT_EQ(p->read_timeout_seconds, 30u);
  EXPECT_EQ(p->write_timeout_seconds, 30u);
  d.io_timeout_sec = 5;
  EXPECT_EQ(conn_params_from_config(d)->read_timeout_seconds, 5u);
}

}  // namespace
}  // namespace zb::core
