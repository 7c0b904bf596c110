// What a Galera cluster does differently from one server, met through the program's own code on
// two nodes at once: a transaction whose commit loses certification against another node's is
// run again; a lease is held by one process on the whole cluster, where GET_LOCK holds only on
// the node that took it; auto-increment ids step by the cluster's size.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/worker_leases_store.h"
#include "db/convert.h"
#include "db/transaction.h"
#include "support/db/schema_db.h"
#include "support/wait.h"

namespace zb::test {
namespace {

class GaleraCluster : public SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    auto ports = GaleraPortsFromEnv();
    ASSERT_TRUE(ports) << ports.error().message;
    ASSERT_EQ(ports->size(), 3u);
    ASSERT_EQ(ports->front(), testDb->config().port) << "the tests' server is the cluster's first node";
    // The database made on node 1 is there on every node: DDL runs on all of them in order.
    for (size_t i = 1; i < ports->size(); ++i) {
      core::Config other = config;
      other.database.port = (*ports)[i];
      auto opened = core::OpenMySQL(&other);
      ASSERT_TRUE(opened) << opened.error().message;
      nodes.push_back(std::move(*opened));
    }
  }
  void TearDown() override {
    for (auto& n : nodes) EXPECT_TRUE(n->Close());
    nodes.clear();
    SchemaDbTest::TearDown();
  }

  // Creates a table through node 1 and waits until the other nodes have applied it: each node
  // applies the cluster's DDL in the same order, but a moment after the node that ran it.
  void create_everywhere(const std::string& name, const std::string& definition) {
    exec("CREATE TABLE " + name + " " + definition);
    for (auto& n : nodes) {
      EXPECT_TRUE(eventually([&] {
        auto seen = n->GetOnePrepared(
            "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
            "?",
            {name});
        return seen && seen->has_value() && db::toInt64(**seen) == 1;
      })) << name;
    }
  }

  std::vector<std::shared_ptr<db::Database>> nodes;  // nodes 2 and 3 on the test's database
};

TEST_F(GaleraCluster, CommitThatLosesCertificationIsRunAgain) {
  create_everywhere("counters", "(id INT PRIMARY KEY, n INT NOT NULL)");
  exec("INSERT INTO counters VALUES (1, 0)");
  int attempts = 0;
  auto done = db::in_transaction_retrying(db->raw_pool(), [&](db::Tx& tx) -> Result<void> {
    ++attempts;
    auto up = tx.exec("UPDATE counters SET n = n + 1 WHERE id = 1");
    if (!up) return std::unexpected(up.error());
    if (attempts == 1) {
      // Node 2 changes the same row and commits first: this node's commit must fail.
      auto other = nodes[0]->UpdatePrepared("UPDATE counters SET n = n + 10 WHERE id = 1");
      if (!other) return std::unexpected(other.error());
    }
    return {};
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(scalar("SELECT n FROM counters WHERE id = 1"), 11);
}

TEST_F(GaleraCluster, CommitConflictWithoutRetryIsADeadlockError) {
  create_everywhere("counters", "(id INT PRIMARY KEY, n INT NOT NULL)");
  exec("INSERT INTO counters VALUES (1, 0)");
  auto done = db::in_transaction(db->raw_pool(), [&](db::Tx& tx) -> Result<void> {
    auto up = tx.exec("UPDATE counters SET n = n + 1 WHERE id = 1");
    if (!up) return std::unexpected(up.error());
    auto other = nodes[0]->UpdatePrepared("UPDATE counters SET n = n + 10 WHERE id = 1");
    if (!other) return std::unexpected(other.error());
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, db::kErrDeadlock) << done.error().message;
  EXPECT_EQ(scalar("SELECT n FROM counters WHERE id = 1"), 10);
}

TEST_F(GaleraCluster, LeaseIsHeldOnceAcrossNodes) {
  auto on = [](db::Database& d, const std::string& holder) {
    auto t = core::take_lease(d, "job", holder, 300);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t && *t;
  };
  EXPECT_TRUE(on(*db, "a"));
  EXPECT_FALSE(on(*nodes[0], "b"));
  EXPECT_FALSE(on(*nodes[1], "c"));
  ASSERT_TRUE(core::release_lease(*db, "job", "a"));
  // Node 3 takes it once it has applied the release; node 1 then finds it held, or loses
  // certification against the take it has not applied yet.
  EXPECT_TRUE(eventually([&] { return on(*nodes[1], "c"); }));
  EXPECT_FALSE(on(*db, "a"));

  // Takers on all three nodes at once: one wins each round.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<db::Database*> at{db.get(), nodes[0].get(), nodes[1].get()};
    std::atomic<int> won{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> takers;
    for (int i = 0; i < 6; ++i) {
      takers.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        auto t =
            core::take_lease(*at[i % 3], "race" + std::to_string(round), "holder" + std::to_string(i), 300);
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

// Why the program does not use GET_LOCK: each node grants the same name.
TEST_F(GaleraCluster, GetLockHoldsOnlyOnItsNode) {
  auto first = db->raw_pool().begin();  // one connection kept for the lock's life
  ASSERT_TRUE(first) << first.error().message;
  auto mine = first->query("SELECT GET_LOCK('zb_cluster_test', 0) AS got");
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(db::toInt64(mine->front()["got"]), 1);
  auto other = nodes[0]->GetOnePrepared("SELECT GET_LOCK('zb_cluster_test', 0)");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(db::toInt64(**other), 1);
  ASSERT_TRUE(first->rollback());
}

TEST_F(GaleraCluster, AutoIncrementStepsByTheClusterSize) {
  create_everywhere("ids", "(id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, v INT)");
  auto a = db->InsertPrepared("INSERT INTO ids (v) VALUES (1)");
  auto b = db->InsertPrepared("INSERT INTO ids (v) VALUES (2)");
  auto c = nodes[0]->InsertPrepared("INSERT INTO ids (v) VALUES (3)");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*b - *a, 3);
  EXPECT_NE(*c % 3, *a % 3);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT id) FROM ids"), 3);
}

}  // namespace
}  // namespace zb::test
