// The process-wide handle: InitDB, GetDB and CloseDB.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/db/convert.h"
#include "support/db/test_db.h"
#include "util/log.h"

namespace zb::core::db {
namespace {

std::mutex logMu;
std::vector<std::string> logLines;

void captureLog(std::string_view line) {
  std::lock_guard lk(logMu);
  logLines.emplace_back(line);
}

class DbHandle : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    logLines.clear();
    util::set_log_sink(captureLog);
  }
  void TearDown() override {
    util::set_log_sink(nullptr);
    EXPECT_TRUE(CloseDB());
    test::DbTest::TearDown();
  }
};

TEST_F(DbHandle, InitPublishesTheHandleAndLogsWhereItConnected) {
  ASSERT_EQ(GetDB(), nullptr);
  auto db1 = InitDB(&config);
  ASSERT_TRUE(db1) << db1.error().message;
  EXPECT_EQ(GetDB(), *db1);
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_EQ(logLines[0], "[db] MySQL connected " + config.database.host + ":" + config.database.port + "/" +
                             testDb->name());
  PoolStats s = (*db1)->GetDB().Stats();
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
  EXPECT_EQ((*db1)->GetDB().Stats().max_open, 7);
}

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
  EXPECT_EQ(logLines.size(), 1u);
}

TEST_F(DbHandle, SecondInitClosesTheFirstPool) {
  auto db1 = InitDB(&config);
  ASSERT_TRUE(db1);
  ASSERT_TRUE((*db1)->GetOnePrepared("SELECT 1"));
  EXPECT_EQ((*db1)->GetDB().Stats().open, 1);
  auto db2 = InitDB(&config);
  ASSERT_TRUE(db2);
  EXPECT_EQ(GetDB(), *db2);
  EXPECT_NE(*db1, *db2);
  EXPECT_EQ((*db1)->GetDB().Stats().open, 0);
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

}  // namespace
}  // namespace zb::core::db
