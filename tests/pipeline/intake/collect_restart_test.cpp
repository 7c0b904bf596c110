// Nothing accepted is lost when the database restarts under a stream of batches: a private
// MariaDB server of this test (scripts/db, its own data directory and port) is stopped and started
// again while batches are accepted and stored; afterwards every accepted event is stored once.
// A server that cannot be started is a failure, never a skip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/db_handle.h"
#include "pipeline/event_tables.h"
#include "pipeline/intake/store_pool.h"
#include "pipeline/local_time.h"
#include "pipeline/routes.h"
#include "support/db/schema_db.h"
#include "support/db/test_db.h"
#include "support/http/test_server.h"
#include "support/log_capture.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fs.h"

namespace zb::pipeline {
namespace {

using namespace std::chrono_literals;

class CollectRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::to_string(test::free_port());
    ASSERT_TRUE(db_script("start " + data_.str() + " " + port_)) << "scripts/db start failed";
    ASSERT_TRUE(db_script("ensure " + data_.str() + " zbrestart zbrestart zbrestart-pass"));
    const std::string config =
        R"({"collect":{"rate_per_minute":1000000},"database":{"host":"127.0.0.1","port":")" + port_ +
        R"(","user":"zbrestart","password":"zbrestart-pass","database":"zbrestart"}})";
    ASSERT_TRUE(core::LoadConfig(dir_.write("config.json", config).string()).has_value());
    auto db = core::InitDB(core::GetConfig().get());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    auto schema = util::read_file(std::string(ZB_SOURCE_DIR) + "/install/database.sql");
    ASSERT_TRUE(schema.has_value());
    for (const auto& stmt : test::schemaStatements(*schema)) {
      auto done = db_->raw_pool().exec_text(stmt);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
    for (const std::string stmt : {
             std::string(
                 "INSERT INTO zb_users (id, username, status, max_events_month) VALUES (1, 'owner', 1, 0)"),
             std::string("INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (1, 1, 'sk_r', '')"),
             "INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES (1, 1, "
             "'" +
                 local_month_key(now_unix()) + "', 0, 0)",
         }) {
      auto done = db_->raw_pool().exec_text(stmt);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
    ASSERT_TRUE(start_collect_store({.journal_dir = dir_.str() + "/journal", .threads = 4}));
    RegisterPipelineRoutes(server_.router);
    server_.start();
  }
  void TearDown() override {
    server_.stop();
    stop_collect_store();
    db_.reset();
    (void)core::CloseDB();
    db_script("stop " + data_.str());
  }

  static bool db_script(const std::string& args) {
    return std::system((std::string(ZB_SOURCE_DIR) + "/scripts/db " + args).c_str()) == 0;
  }
  int64_t count(const std::string& sql) {
    auto v = db_->GetOnePrepared(sql);
    EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
    return v && v->has_value() ? db::toInt64(**v) : -1;
  }
  test::TempDir data_, dir_;
  std::string port_;
  std::shared_ptr<db::Database> db_;
  test::TestServer server_;
};

TEST_F(CollectRestart, DatabaseRestartMidStreamLosesNothing) {
  test::LogCapture log;
  std::atomic<bool> streaming{true};
  std::atomic<int64_t> accepted{0}, refused{0};
  std::thread stream([&] {
    for (int n = 0; streaming; ++n) {
      std::string events;
      for (int i = 0; i < 5; ++i) {
        events += std::string(i ? "," : "") + R"({"type":"custom","event_name":"b)" + std::to_string(n) +
                  "-" + std::to_string(i) + R"(","sid":"s)" + std::to_string(n % 7) + R"("})";
      }
      auto r = server_.request("POST", "/collect", {{"Content-Type", "text/plain"}},
                               R"({"site_key":"sk_r","events":[)" + events + "]}");
      if (r && r->status == 200)
        accepted += 5;
      else
        ++refused;
      std::this_thread::sleep_for(2ms);
    }
  });
  // The stream ends however the test does (a failed assertion returns at once).
  struct StreamEnd {
    std::atomic<bool>& streaming;
    std::thread& stream;
    ~StreamEnd() {
      streaming = false;
      if (stream.joinable()) stream.join();
    }
  } stream_end{streaming, stream};

  ASSERT_TRUE(test::eventually([&] { return accepted >= 200; }));
  // Holding the usage row makes the store threads wait inside their transactions, so batches are
  // in flight and queued when the server goes down. The holder may lose a deadlock against their
  // upserts of that row; it then tries again.
  auto holder_pool = test::OpenPool(core::GetConfig()->database);
  ASSERT_TRUE(holder_pool.has_value());
  {
    std::optional<db::Tx> hold;
    Error last;
    ASSERT_TRUE(test::eventually([&] {
      auto tx = holder_pool->begin();
      auto held = tx ? tx->query(
                           "SELECT event_count FROM zb_usage_monthly WHERE user_id = 1 AND site_id = 1 "
                           "AND month = ? FOR UPDATE",
                           {local_month_key(now_unix())})
                     : Result<db::Rows>(std::unexpected(tx.error()));
      if (!held) {
        last = held.error();
        return false;
      }
      hold = std::move(*tx);
      return true;
    })) << last.message;
    const int64_t mark = accepted;
    ASSERT_TRUE(test::eventually([&] { return accepted >= mark + 100; }));
    EXPECT_GT(collect_store()->pool().pending(), 4u);
    ASSERT_TRUE(db_script("stop " + data_.str()));
  }
  // The database stays down for 2 s at least, and until the stream has met the outage: it is
  // declared, and the site's batches are still taken into the journal while it lasts.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(test::eventually([&] { return log.count("[collect] database unavailable") > 0; }))
      << "the stream did not meet the outage";
  const int64_t during = accepted;
  EXPECT_TRUE(test::eventually([&] { return accepted >= during + 100; }))
      << "no batch accepted during the outage";
  ASSERT_TRUE(db_script("start " + data_.str() + " " + port_));
  const int64_t mark = accepted;
  ASSERT_TRUE(test::eventually([&] { return accepted >= mark + 200; }))
      << "no batch accepted after the restart";
  streaming = false;
  stream.join();

  // The store threads retry with pauses between their tries.
  ASSERT_TRUE(test::eventually([] { return collect_store()->pool().pending() == 0; }, 3 * test::kPatience));
  const std::string table = EventTableForUnix(0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + table), accepted.load());
  EXPECT_EQ(count("SELECT COUNT(DISTINCT event_name) FROM " + table), accepted.load());
  EXPECT_EQ(count("SELECT event_count FROM zb_usage_monthly"), accepted.load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM zb_sessions"), 7);
  EXPECT_EQ(log.count("batch not stored"), 0u);
}

}  // namespace
}  // namespace zb::pipeline
