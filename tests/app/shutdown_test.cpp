// The orderly stop of the real program: on SIGTERM or SIGINT it stops accepting, stores every
// batch it has accepted (also one that waits on the database), ends the worker and exits 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "support/db/schema_db.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

class Shutdown : public SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    port = free_port();
    dir.write("language/en/common.json", "{}");
    dir.write("template/default/public/index.html", "<p>{{.Title}}</p>");
    dir.write("cache/install.lock", "installed\n");
    write_config("");
    exec("INSERT INTO zb_users (id, username, status) VALUES (7, 'owner', 1)");
    exec("INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (3, 7, 'sk_stop', '')");
  }

  // The configuration on the test's port and database; database_extra: more members of its
  // "database" object, each with a leading comma.
  void write_config(const std::string& database_extra) {
    const auto& d = testDb->config();
    dir.write("config.json", R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                                 R"(},"database":{"host":")" + d.host + R"(","port":")" + d.port +
                                 R"(","user":")" + d.user + R"(","password":")" + d.password +
                                 R"(","database":")" + d.database + "\"" + database_extra +
                                 R"(},"admin":{"username":"chief","initial_password":"first-secret"}})");
  }

  // The number of events /collect accepted for one batch (0 when it was refused).
  int64_t post_batch(int n) {
    std::string events;
    for (int i = 0; i < 3; ++i)
      events +=
          std::string(i ? "," : "") + R"({"type":"custom","event_name":"b)" + std::to_string(n) + R"("})";
    auto r = http_request(port, "POST", "/collect", {{"Content-Type", "text/plain"}},
                          R"({"site_key":"sk_stop","events":[)" + events + "]}");
    return r && r->status == 200 ? 3 : 0;
  }
  int64_t stored() { return scalar("SELECT COUNT(*) FROM " + pipeline::EventTableForUnix(0)); }

  TempDir dir;
  uint16_t port = 0;
};

TEST_F(Shutdown, SignalStoresEveryAcceptedBatchAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    exec("DELETE FROM zb_usage_monthly");
    exec("INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES (7, 3, '" +
         pipeline::local_month_key(pipeline::now_unix()) + "', 0, 0)");
    ServerProcess p(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
    ASSERT_TRUE(p.wait_for_log("listening on")) << p.log();
    const int64_t before = stored();  // the start made this month's table

    // Holding the usage row keeps every batch waiting inside the store pool.
    auto tx = db->raw_pool().begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(tx->query("SELECT event_count FROM zb_usage_monthly WHERE site_id = 3 FOR UPDATE"));
    int64_t accepted = 0;
    for (int i = 0; i < 20; ++i) accepted += post_batch(i);
    EXPECT_EQ(accepted, 60);

    p.send_signal(sig);
    ASSERT_TRUE(p.wait_for_log(sig == SIGINT ? "[boot] SIGINT: stopping" : "[boot] SIGTERM: stopping"))
        << p.log();
    // The server has stopped and closed its listener before the store says what it still holds.
    ASSERT_TRUE(p.wait_for_log("[collect] stopping: 20 batches to store")) << p.log();
    // Still storing: the process waits for the database, and no longer accepts.
    EXPECT_FALSE(p.wait_exit(500ms).has_value()) << p.log();
    EXPECT_EQ(stored(), before);
    EXPECT_THROW(http_request(port, "GET", "/collect"), std::runtime_error);

    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.log();
    EXPECT_NE(p.log().find("[boot] stopped"), std::string::npos) << p.log();
    EXPECT_EQ(stored() - before, accepted);
    EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE site_id = 3"), accepted);
  }
}

// A second signal while the stop waits ends the process at once, with 1 and a line saying so.
TEST_F(Shutdown, SecondSignalEndsTheWaitingStop) {
  ServerProcess p(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
  ASSERT_TRUE(p.wait_for_log("listening on")) << p.log();
  exec("INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES (7, 3, '" +
       pipeline::local_month_key(pipeline::now_unix()) + "', 0, 0)");
  auto tx = db->raw_pool().begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->query("SELECT event_count FROM zb_usage_monthly WHERE site_id = 3 FOR UPDATE"));
  EXPECT_EQ(post_batch(0), 3);
  p.send_signal(SIGTERM);
  ASSERT_TRUE(p.wait_for_log("[boot] SIGTERM: stopping")) << p.log();
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), std::optional<int>(1)) << p.log();
  EXPECT_NE(p.log().find("[boot] SIGINT again: exiting before the stop finished"), std::string::npos)
      << p.log();
  ASSERT_TRUE(tx->rollback());
}

// A stop while a roll-up pass is held up in a statement (the row it writes locked by another
// connection, and no read time-out to end the wait soon) ends within its bound: the pass gives
// its statement up, and the process lets go of its port.
TEST_F(Shutdown, StopDuringAHeldPassEndsWithinItsBound) {
  write_config(R"(,"io_timeout_sec":600)");
  exec("INSERT INTO zb_worker_leases (name, holder, expires_at) VALUES ('rollup', 'elsewhere', 0)");
  auto tx = db->raw_pool().begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->query("SELECT holder FROM zb_worker_leases WHERE name = 'rollup' FOR UPDATE"));
  ServerProcess p(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
  ASSERT_TRUE(p.wait_for_log("listening on")) << p.log();
  // The worker's first pass waits for the row.
  ASSERT_TRUE(eventually([&] {
    return scalar(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
               "ID <> CONNECTION_ID() AND INFO LIKE '%INSERT INTO zb_worker_leases%'") > 0;
  })) << p.log();
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(35s), std::optional<int>(0)) << p.log();
  EXPECT_THROW(http_request(port, "GET", "/collect"), std::runtime_error);
  ASSERT_TRUE(tx->rollback());
}

}  // namespace
}  // namespace zb::test
