// The connection pool against the real server: limits, waiting, trimming, broken connections,
// the statement cache and transactions.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "db/cancel.h"
#include "db/conn.h"
#include "db/convert.h"
#include "support/db/test_db.h"
#include "support/wait.h"

namespace zb::db {
namespace {

using namespace std::chrono_literals;

using test::eventually;

class DbPool : public test::DbTest {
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

  int64_t connectionId(Pool& p) {
    auto rows = p.query("SELECT CONNECTION_ID() AS id");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows && !rows->empty() ? toInt(rows->front()["id"]) : -1;
  }
  int64_t connectionId(Tx& tx) {
    auto rows = tx.query("SELECT CONNECTION_ID() AS id");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows && !rows->empty() ? toInt(rows->front()["id"]) : -1;
  }
  // Sessions the server has open on the test database (the fixture's own handle included).
  int64_t serverSessions() {
    auto rows = testDb->server().query(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ?", {testDb->name()});
    EXPECT_TRUE(rows) << rows.error().message;
    return rows && !rows->empty() ? toInt(rows->front()["n"]) : -1;
  }
  int64_t sessionsBefore() {
    EXPECT_TRUE(db->Close());  // only the pool under test remains
    // The server drops a closed session from its process list a moment after the close, so
    // wait until only the pool's own connections are listed.
    EXPECT_TRUE(eventually([&] { return serverSessions() == pool->stats().open; }));
    return serverSessions();
  }
  void kill(int64_t id) {
    auto r = testDb->server().exec_text("KILL " + std::to_string(id));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(eventually([&] {
      auto rows = testDb->server().query(
          "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
      return rows && toInt(rows->front()["n"]) == 0;
    }));
  }

  // Whether a statement whose text starts with prefix runs on the test database.
  bool statementRunning(const std::string& prefix) {
    auto rows = testDb->server().query(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE ?",
        {testDb->name(), prefix + "%"});
    return rows && !rows->empty() && toInt(rows->front()["n"]) > 0;
  }

  std::unique_ptr<Pool> pool;
};

TEST_F(DbPool, BorrowerWaitsAtTheOpenLimitThenProceeds) {
  pool->set_max_open_conns(2);
  auto a = pool->begin();
  auto b = pool->begin();
  ASSERT_TRUE(a && b);
  auto third = std::async(std::launch::async, [&] { return pool->query("SELECT 1 AS one"); });
  ASSERT_TRUE(eventually([&] { return pool->stats().wait_count == 1; }));
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(pool->stats().open, 2);
  ASSERT_TRUE(a->commit());
  ASSERT_EQ(third.wait_for(test::kPatience), std::future_status::ready);
  auto rows = third.get();
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(toInt(rows->front()["one"]), 1);
  EXPECT_EQ(pool->stats().open, 2);
}

TEST_F(DbPool, ManyBorrowersNeverExceedTheOpenLimit) {
  int64_t base = sessionsBefore();
  pool->set_max_open_conns(3);
  std::atomic<int> failures{0};
  std::atomic<int64_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto r = pool->query("SELECT SLEEP(0.002) AS s, ? AS i", {i});
        if (!r || toInt(r->front()["i"]) != i) ++failures;
        int64_t open = pool->stats().open;
        int64_t p = peak.load();
        while (open > p && !peak.compare_exchange_weak(p, open)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GT(pool->stats().wait_count, 0);
  EXPECT_LE(serverSessions() - base, 3);
}

TEST_F(DbPool, IdleConnectionsBeyondTheIdleLimitAreClosed) {
  int64_t base = sessionsBefore();
  pool->set_max_idle_conns(1);
  {
    std::vector<Tx> held;
    for (int i = 0; i < 3; ++i) {
      auto tx = pool->begin();
      ASSERT_TRUE(tx) << tx.error().message;
      held.push_back(std::move(*tx));
    }
    EXPECT_EQ(pool->stats().open, 3);
    for (auto& tx : held) ASSERT_TRUE(tx.commit());
  }
  PoolStats s = pool->stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.max_idle_closed, 2);
  EXPECT_TRUE(eventually([&] { return serverSessions() - base == 1; })) << serverSessions() - base;

  pool->set_max_idle_conns(0);
  EXPECT_EQ(pool->stats().open, 0);
  EXPECT_TRUE(eventually([&] { return serverSessions() - base == 0; }));
}

TEST_F(DbPool, IdleConnectionsAreDroppedAfterTheIdleTime) {
  int64_t base = sessionsBefore();
  pool->set_conn_max_idle_time(1h);  // no machine is that slow: returned connections stay idle
  {
    auto a = pool->begin();
    auto b = pool->begin();
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(pool->stats().idle, 2);
  // A shorter idle time and nobody touches the pool: the cleaner closes them.
  pool->set_conn_max_idle_time(150ms);
  ASSERT_TRUE(eventually([&] { return pool->stats().open == 0; }));
  EXPECT_EQ(pool->stats().max_idle_time_closed, 2);
  EXPECT_TRUE(eventually([&] { return serverSessions() - base == 0; }));
}

TEST_F(DbPool, ConnectionsAreRenewedAfterTheirLifetime) {
  pool->set_max_open_conns(1);
  pool->set_conn_max_lifetime(1h);  // no machine is that slow: a young connection is used again
  int64_t first = connectionId(*pool);
  EXPECT_EQ(connectionId(*pool), first);
  pool->set_conn_max_lifetime(200ms);
  std::this_thread::sleep_for(300ms);  // past the lifetime, however slow the machine
  int64_t second = connectionId(*pool);
  EXPECT_NE(second, first);
  EXPECT_GE(pool->stats().max_lifetime_closed, 1);
}

TEST_F(DbPool, KilledIdleConnectionIsReplaced) {
  pool->set_max_open_conns(1);
  int64_t first = connectionId(*pool);
  kill(first);
  int64_t second = connectionId(*pool);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool->stats().open, 1);
}

TEST_F(DbPool, ConnectionLostInUseFailsTheStatementAndIsDiscarded) {
  exec("CREATE TABLE t (v INT)");
  auto tx = pool->begin();
  ASSERT_TRUE(tx);
  int64_t id = connectionId(*tx);
  kill(id);
  auto r = tx->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(detail::is_connection_error(static_cast<unsigned>(r.error().code)))
      << r.error().code << " " << r.error().message;
  EXPECT_FALSE(tx->active());
  EXPECT_EQ(pool->stats().open, 0);
  // Not retried elsewhere, and the pool carries on with a fresh connection.
  auto count = pool->query("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(toInt(count->front()["n"]), 0);
  EXPECT_NE(connectionId(*pool), id);
}

TEST_F(DbPool, PreparedStatementsAreReusedAndTheCacheIsBounded) {
  pool->set_max_open_conns(1);
  pool->set_max_cached_statements(2);
  // Counters of this session; this statement itself is cached after its first use.
  auto counters = [&] {
    auto rows = pool->query(
        "SELECT VARIABLE_NAME AS k, VARIABLE_VALUE AS v FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME IN ('COM_STMT_PREPARE', 'COM_STMT_CLOSE')");
    EXPECT_TRUE(rows) << rows.error().message;
    std::pair<int64_t, int64_t> pc{-1, -1};
    for (const auto& r : rows.value_or(Rows{})) {
      (toStr(r["k"]) == "COM_STMT_PREPARE" ? pc.first : pc.second) = toInt(r["v"]);
    }
    return pc;
  };
  auto run = [&](const char* sql) { ASSERT_TRUE(pool->query(sql)) << sql; };
  run("SELECT 'A'");
  auto c1 = counters();
  run("SELECT 'A'");
  run("SELECT 'A'");
  auto c2 = counters();
  EXPECT_EQ(c2.first, c1.first) << "A prepared again";
  run("SELECT 'B'");  // evicts A, the least recently used
  auto c3 = counters();
  EXPECT_EQ(c3.first, c2.first + 1);
  EXPECT_EQ(c3.second, c2.second + 1) << "the evicted statement is closed on the server";
  run("SELECT 'A'");
  auto c4 = counters();
  EXPECT_EQ(c4.first, c3.first + 1) << "A was not evicted";
}

// What a connection keeps prepared is bounded by the parameters of its statements together.
TEST_F(DbPool, StatementsOfManyParametersAreNotKept) {
  pool->set_max_open_conns(1);
  auto prepared = [&] {
    auto v = pool->query(
        "SELECT VARIABLE_VALUE AS v FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
        "'COM_STMT_PREPARE'");
    EXPECT_TRUE(v && v->size() == 1) << (v ? "" : v.error().message);
    return v && !v->empty() ? toInt(v->front()["v"]) : -1;
  };
  // SELECT <tag> IN (?, ?, ...) with n parameters: the tag tells statements of one size apart.
  auto run = [&](int tag, unsigned long n) {
    std::string sql = fmt::format("SELECT {} IN (?", tag);
    Args args{int64_t{1}};
    for (unsigned long i = 1; i < n; ++i) {
      sql += ", ?";
      args.emplace_back(int64_t{1});
    }
    sql += ")";
    auto r = pool->query(sql, args);
    EXPECT_TRUE(r) << r.error().message;
  };
  constexpr unsigned long kAll = kMaxCachedStatementParams;
  struct Case {
    const char* what;
    std::vector<std::pair<int, unsigned long>> runs;  // tag, parameters
    int64_t prepares;
  };
  const Case cases[] = {
      {"one statement of the whole bound is kept", {{1, kAll}, {1, kAll}}, 1},
      {"one of more is prepared each time", {{2, kAll + 1}, {2, kAll + 1}}, 2},
      {"two that fit together are both kept",
       {{3, kAll / 2}, {4, kAll / 2}, {3, kAll / 2}, {4, kAll / 2}},
       2},
      {"two that do not fit push each other out",
       {{5, kAll / 2 + 1}, {6, kAll / 2 + 1}, {5, kAll / 2 + 1}, {6, kAll / 2 + 1}},
       4},
      {"small ones stay beside the bound's worth", {{7, 1}, {8, kAll - 1}, {7, 1}, {8, kAll - 1}}, 2},
  };
  for (const Case& c : cases) {
    prepared();  // the counter's own statement is prepared and kept
    const int64_t before = prepared();
    for (const auto& [tag, n] : c.runs) run(tag, n);
    EXPECT_EQ(prepared() - before, c.prepares) << c.what;
  }
}

TEST_F(DbPool, CachedStatementSeesChangedColumns) {
  pool->set_max_open_conns(1);
  exec("CREATE TABLE m (a INT)");
  exec("INSERT INTO m VALUES (1)");
  auto before = pool->query("SELECT * FROM m");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->front().size(), 1u);
  exec("ALTER TABLE m ADD COLUMN b VARCHAR(5) DEFAULT 'x'");
  auto after = pool->query("SELECT * FROM m");
  ASSERT_TRUE(after) << after.error().message;
  ASSERT_EQ(after->front().size(), 2u);
  EXPECT_EQ(toStr(after->front()["b"]), "x");
}

TEST_F(DbPool, TransactionsCommitAndRollBack) {
  exec("CREATE TABLE t (v INT) ENGINE=InnoDB");
  auto count = [&] {
    auto r = pool->query("SELECT COUNT(*) AS n FROM t");
    return r ? toInt(r->front()["n"]) : -1;
  };
  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (?)", {1}));
    auto inside = tx->query("SELECT COUNT(*) AS n FROM t");
    ASSERT_TRUE(inside);
    EXPECT_EQ(toInt(inside->front()["n"]), 1);
    EXPECT_EQ(count(), 0) << "uncommitted rows are visible to others";
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());
    EXPECT_EQ(tx->exec("SELECT 1").error().message,
              "sql: transaction has already been committed or rolled back");
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (3)"));
  }  // dropped without commit
  EXPECT_EQ(count(), 1);
  PoolStats s = pool->stats();
  EXPECT_EQ(s.in_use, 0);
}

TEST_F(DbPool, TextProtocolRunsOneStatementOnly) {
  auto made = pool->exec_text("CREATE TABLE x (v INT)");
  ASSERT_TRUE(made) << made.error().message;
  auto ins = pool->exec_text("INSERT INTO x VALUES (1), (2)");
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->rows_affected, 2);
  auto two = pool->exec_text("SELECT 1; DROP TABLE x");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, 1064);
  auto still = pool->query("SELECT COUNT(*) AS n FROM x");
  ASSERT_TRUE(still) << still.error().message;
  EXPECT_EQ(toInt(still->front()["n"]), 2);
}

TEST_F(DbPool, ClosedPoolRefusesWorkAndReleasesWaiters) {
  pool->set_max_open_conns(1);
  auto held = pool->begin();
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return pool->query("SELECT 1"); });
  ASSERT_TRUE(eventually([&] { return pool->stats().wait_count == 1; }));
  ASSERT_TRUE(pool->close());
  ASSERT_EQ(waiter.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(waiter.get().error().message, "sql: database is closed");
  EXPECT_EQ(pool->query("SELECT 1").error().message, "sql: database is closed");
  // The transaction that was running finishes; its connection is closed on return.
  EXPECT_TRUE(held->commit());
  EXPECT_EQ(pool->stats().open, 0);
}

TEST_F(DbPool, BorrowerGivesUpAfterTheWaitLimit) {
  pool->set_max_open_conns(1);
  pool->set_max_wait(300ms);
  auto held = pool->begin();
  ASSERT_TRUE(held);
  auto r = pool->query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrNoFreeConnection);
  ASSERT_TRUE(held->commit());
  EXPECT_TRUE(pool->query("SELECT 1"));
}

// A server that takes the connection and then says nothing (a stopped process): the read
// time-out ends the attempt with a connection error instead of waiting for ever.
TEST(DbPoolTimeout, SilentServerEndsInTheReadTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // the kernel completes the handshake; nobody answers
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ConnParams p;
  p.port = ntohs(a.sin_port);
  p.user = "nobody";
  p.read_timeout_seconds = p.write_timeout_seconds = 1;
  auto pool = Pool::open(p);
  ASSERT_TRUE(pool);
  auto done = std::async(std::launch::async, [&] { return pool->ping(); });
  ASSERT_EQ(done.wait_for(test::kPatience), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(detail::is_connection_error(static_cast<unsigned>(r.error().code))) << r.error().message;
  ::close(listener);
}

// Statements that give up when asked (db/cancel.h): the one running ends at once, later ones on
// the cancelled threads are refused, other threads go on.
TEST_F(DbPool, CancelledRunningStatementEndsAtOnceAndLaterOnesAreRefused) {
  Cancel cancel;
  std::optional<Result<Table>> held, later;
  std::optional<Result<Tx>> begun;
  std::thread worker([&] {
    CancelScope scope(&cancel);
    held = pool->query_table("SELECT SLEEP(60)");
    later = pool->query_table("SELECT 1");
    begun = pool->begin();
  });
  ASSERT_TRUE(eventually([&] { return statementRunning("SELECT SLEEP(60)"); }));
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
TEST_F(DbPool, CancelLaterBoundsAStatement) {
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
