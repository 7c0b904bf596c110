// Statements that give up when asked (db/cancel.h), against the real server: the one running
// ends at once, later ones on the cancelled threads are refused, other threads go on.
#include "db/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "db/convert.h"
#include "db/pool.h"
#include "support/db/test_db.h"
#include "support/wait.h"

namespace zb::db {
namespace {

using namespace std::chrono_literals;

class DbCancel : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    if (HasFatalFailure()) return;
    auto p = test::OpenPool(config.database);
    ASSERT_TRUE(p) << p.error().message;
    pool = std::make_unique<Pool>(std::move(*p));
  }
  void TearDown() override {
    pool.reset();
    test::DbTest::TearDown();
  }
  // Whether a statement whose text starts with prefix runs on the test database.
  bool running(const std::string& prefix) {
    auto rows = testDb->server().query(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE ?",
        {testDb->name(), prefix + "%"});
    return rows && !rows->empty() && toInt(rows->front()["n"]) > 0;
  }

  std::unique_ptr<Pool> pool;
};

TEST_F(DbCancel, RunningStatementEndsAtOnceAndLaterOnesAreRefused) {
  Cancel cancel;
  std::optional<Result<Table>> held, later;
  std::optional<Result<Tx>> begun;
  std::thread worker([&] {
    CancelScope scope(&cancel);
    held = pool->query_table("SELECT SLEEP(60)");
    later = pool->query_table("SELECT 1");
    begun = pool->begin();
  });
  ASSERT_TRUE(test::eventually([&] { return running("SELECT SLEEP(60)"); }));
  cancel.cancel();
  worker.join();  // without the cancel it would sleep for a minute
  ASSERT_TRUE(held && later && begun);
  ASSERT_FALSE(*held);
  EXPECT_EQ(held->error().code, 2013) << held->error().message;
  ASSERT_FALSE(*later);
  EXPECT_EQ(later->error().code, kErrCancelled);
  ASSERT_FALSE(*begun);
  EXPECT_EQ(begun->error().code, kErrCancelled);
  // The thread outside the scope is not concerned, and the pool goes on.
  auto one = pool->query_table("SELECT 1");
  EXPECT_TRUE(one) << one.error().message;
}

// A bound on the statements of a scope: cancelled once the time has passed, not before.
TEST_F(DbCancel, CancelLaterBoundsAStatement) {
  Cancel cancel;
  CancelScope scope(&cancel);
  {
    CancelLater bound(cancel, 200ms);
    auto slept = pool->query_table("SELECT SLEEP(60)");  // ends instead of sleeping for a minute
    ASSERT_FALSE(slept);
    // Cut while it ran, or refused when the bound came first on a busy machine.
    EXPECT_TRUE(slept.error().code == 2013 || slept.error().code == kErrCancelled) << slept.error().message;
  }
  Cancel other;
  CancelScope inner(&other);
  {
    CancelLater bound(other, std::chrono::minutes(10));
    auto quick = pool->query_table("SELECT 1");
    EXPECT_TRUE(quick) << quick.error().message;
  }
  EXPECT_FALSE(other.cancelled());
}

}  // namespace
}  // namespace zb::db
