// Leases of jobs that one process at a time does: taken, renewed and given up by their holder,
// run out by the database's clock, and won by exactly one of several takers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/worker_leases_store.h"
#include "support/db/schema_db.h"

namespace zb::test {
namespace {

class WorkerLeases : public SchemaDbTest {
 protected:
  bool take(const std::string& holder, int64_t seconds = 300) {
    auto t = core::take_lease(*db, "job", holder, seconds);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t && *t;
  }
};

TEST_F(WorkerLeases, HolderKeepsItUntilGivenUpOrRunOut) {
  EXPECT_TRUE(take("a"));
  EXPECT_FALSE(take("b"));
  EXPECT_TRUE(take("a"));  // renewal
  EXPECT_FALSE(take("b"));
  ASSERT_TRUE(core::release_lease(*db, "job", "b"));  // not b's: nothing changes
  EXPECT_FALSE(take("b"));
  ASSERT_TRUE(core::release_lease(*db, "job", "a"));
  EXPECT_TRUE(take("b"));
  EXPECT_FALSE(take("a"));
  // A lease that has run out (here at once) goes to the next taker.
  EXPECT_TRUE(take("b", 0));
  EXPECT_TRUE(take("a"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_worker_leases"), 1);
  // Leases of other jobs are their own.
  auto other = core::take_lease(*db, "other", "b", 300);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
}

TEST_F(WorkerLeases, MadeWhenTheTableIsMissing) {
  exec("DROP TABLE zb_worker_leases");
  EXPECT_TRUE(take("a"));
  EXPECT_FALSE(take("b"));
}

TEST_F(WorkerLeases, OneOfManyTakersAtOnceWins) {
  constexpr int kTakers = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> won{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        auto t = core::take_lease(*db, "race" + std::to_string(round), "holder" + std::to_string(i), 300);
        if (!t) ++failed;
        if (t && *t) ++won;
      });
    }
    go = true;
    for (auto& t : takers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(won.load(), 1);
  }
}

}  // namespace
}  // namespace zb::test
