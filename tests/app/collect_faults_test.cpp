// Collection under faults, with the real program in front of a private MariaDB server of this test
// (scripts/db: its own data directory, port and process, so that it can be stopped, killed, hung
// and filled). Whatever happens, every batch /collect answered 200 ends up stored exactly once:
// the server started while the database is down, stopped while it is down, killed under load, a
// database killed under load, hung, or out of room. A server that cannot be started is a failure,
// never a skip.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/convert.h"
#include "db/pool.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "support/db/schema_db.h"
#include "support/db/test_db.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fs.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

class CollectFaults : public ::testing::Test {
 protected:
  void SetUp() override { set_up(""); }

  // Starts the database with extra server options, loads the base schema and one collecting site,
  // and writes the project (installed) with a configuration on a free port.
  void set_up(const std::string& db_options,
              const std::string& collect_block = "{\"rate_per_minute\":1000000}", int io_timeout_sec = 5) {
    db_port_ = std::to_string(free_port());
    db_options_ = db_options;
    ASSERT_TRUE(db_start()) << "scripts/db start failed";
    ASSERT_TRUE(db_script("ensure " + data_.str() + " zbfaults zbfaults zbfaults-pass"));
    cfg_.host = "127.0.0.1";
    cfg_.port = db_port_;
    cfg_.user = "zbfaults";
    cfg_.password = "zbfaults-pass";
    cfg_.database = "zbfaults";
    auto pool = OpenPool(cfg_);
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_.emplace(std::move(*pool));
    auto schema = util::read_file(std::string(ZB_SOURCE_DIR) + "/install/database.sql");
    ASSERT_TRUE(schema.has_value());
    for (const auto& stmt : schemaStatements(*schema)) exec(stmt);
    // The loads come from one address: the owner has no monthly limit, so no client's daily share
    // of it cuts them (these tests are about faults, not the quota).
    exec("INSERT INTO zb_users (id, username, status, max_events_month) VALUES (1, 'owner', 1, 0)");
    exec("INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (1, 1, 'sk_f', '')");
    port_ = free_port();
    project_.write("language/en/common.json", "{}");
    project_.write("template/default/public/index.html", "<p>{{.Title}}</p>");
    project_.write("static/css/app.css", "body{}");
    project_.write("cache/install.lock", "installed\n");
    collect_block_ = collect_block;
    io_timeout_sec_ = io_timeout_sec;
    write_config("config.json", port_);
  }
  // A configuration of the project (its journal, its database) serving on port.
  void write_config(const std::string& name, uint16_t port) {
    project_.write(name, R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                             R"(},"collect":)" + collect_block_ +
                             R"(,"database":{"host":"127.0.0.1","port":")" + db_port_ +
                             R"(","user":"zbfaults","password":"zbfaults-pass","database":"zbfaults",)"
                             R"("io_timeout_sec":)" +
                             std::to_string(io_timeout_sec_) +
                             R"(},"admin":{"username":"chief","initial_password":"first-secret"}})");
  }
  void TearDown() override {
    server_.reset();
    if (stopped_db_) ::kill(db_pid(), SIGCONT);
    pool_.reset();
    db_script("stop " + data_.str());
  }

  static bool db_script(const std::string& args, const std::string& options = "") {
    const std::string env = options.empty() ? "" : "ZB_DB_OPTIONS='" + options + "' ";
    return std::system((env + std::string(ZB_SOURCE_DIR) + "/scripts/db " + args).c_str()) == 0;
  }
  bool db_start() { return db_script("start " + data_.str() + " " + db_port_, db_options_); }
  bool db_stop() { return db_script("stop " + data_.str()); }
  pid_t db_pid() {
    std::ifstream in(data_.path() / "mysqld.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Kills the database with SIGKILL and waits until it is gone.
  void db_kill() {
    const pid_t pid = db_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    std::filesystem::remove(data_.path() / "mysqld.sock");
  }
  void exec(const std::string& sql) {
    auto done = pool_->exec_text(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }
  int64_t count(const std::string& sql) {
    auto rows = pool_->query(sql);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message);
    return rows && !rows->empty() ? db::toInt64((*rows)[0]["n"]) : -1;
  }
  std::string table() const { return pipeline::EventTableForUnix(pipeline::now_unix()); }
  int64_t stored() { return count("SELECT COUNT(*) AS n FROM " + table()); }
  int64_t stored_distinct() { return count("SELECT COUNT(DISTINCT event_name) AS n FROM " + table()); }

  // Makes the site's usage row and holds it in a transaction of the test: every batch the server
  // accepts waits in its store until the transaction ends.
  Result<db::Tx> hold_usage_row() {
    exec("INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES (1, 1, '" +
         pipeline::local_month_key(pipeline::now_unix()) + "', 0, 0)");
    auto tx = pool_->begin();
    if (!tx) return tx;
    if (auto held = tx->query("SELECT event_count FROM zb_usage_monthly WHERE site_id = 1 FOR UPDATE"); !held)
      return std::unexpected(held.error());
    return tx;
  }

  void start_server() {
    server_ = std::make_unique<ServerProcess>(
        ZB_BINARY_PATH, std::vector<std::string>{project_.str() + "/config.json"}, project_.str());
    ASSERT_TRUE(server_->wait_for_log("listening on")) << server_->log();
  }

  // Posts one batch of n events named <name>-<i> (under the sender's batch id when one is given);
  // the status (0 when there was no answer).
  int post(const std::string& name, int n = 3, const std::string& batch_id = "",
           const std::string& site_key = "sk_f") {
    return post_to(port_, name, n, batch_id, site_key);
  }
  int post_to(uint16_t port, const std::string& name, int n = 3, const std::string& batch_id = "",
              const std::string& site_key = "sk_f") {
    std::string events;
    for (int i = 0; i < n; ++i)
      events += std::string(i ? "," : "") + R"({"type":"custom","event_name":")" + name + "-" +
                std::to_string(i) + R"(","sid":"s)" + std::to_string(i % 5) + R"("})";
    const std::string id = batch_id.empty() ? "" : R"("batch_id":")" + batch_id + R"(",)";
    try {
      auto r = http_request(port, "POST", "/collect", {{"Content-Type", "text/plain"}},
                            R"({"site_key":")" + site_key + R"(",)" + id + R"("events":[)" + events + "]}");
      return r ? r->status : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Batches posted from a few threads until stop: the names of those answered 200, and how many
  // got another answer (or none).
  class Load {
   public:
    Load(CollectFaults& t, int threads) {
      for (int k = 0; k < threads; ++k) {
        threads_.emplace_back([this, &t, k] {
          for (int n = 0; !stop_; ++n) {
            const std::string name = "t" + std::to_string(k) + "b" + std::to_string(n);
            const int status = t.post(name);
            std::lock_guard lock(mu_);
            if (status == 200)
              accepted_.push_back(name);
            else
              ++refused_;
            if (status != 200) std::this_thread::sleep_for(5ms);
          }
        });
      }
    }
    ~Load() { end(); }
    void end() {
      stop_ = true;
      for (auto& t : threads_)
        if (t.joinable()) t.join();
    }
    size_t accepted() {
      std::lock_guard lock(mu_);
      return accepted_.size();
    }
    size_t refused() {
      std::lock_guard lock(mu_);
      return refused_;
    }
    std::vector<std::string> names() {
      std::lock_guard lock(mu_);
      return accepted_;
    }

   private:
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> accepted_;
    size_t refused_ = 0;
    std::vector<std::thread> threads_;
  };

  // Every event of every accepted batch is stored, and no event twice (an event is its name). The
  // wait is for the accepted events themselves: those of batches whose answer was cut may be
  // stored too, so a count alone could be reached before every accepted one is.
  void expect_stored_once(const std::vector<std::string>& accepted) {
    size_t missing = 0;
    auto none_missing = [&] {
      auto rows = pool_->query("SELECT event_name FROM " + table());
      if (!rows) return false;
      std::set<std::string> names;
      for (const auto& r : *rows) names.insert(db::toStr(r["event_name"]));
      missing = 0;
      for (const std::string& b : accepted)
        for (int i = 0; i < 3; ++i) missing += names.count(b + "-" + std::to_string(i)) == 0;
      return missing == 0;
    };
    EXPECT_TRUE(eventually(none_missing, 3 * kPatience))
        << missing << " of " << accepted.size() * 3 << " accepted events not stored\n"
        << (server_ ? server_->log() : "");
    EXPECT_EQ(stored(), stored_distinct()) << "events stored twice";
  }

  TempDir data_, project_;
  std::string db_port_, db_options_, collect_block_;
  int io_timeout_sec_ = 5;
  core::DatabaseConfig cfg_;
  std::optional<db::Pool> pool_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  bool stopped_db_ = false;
};

// Started while its database is down, the server serves 503 where it needs the database and
// comes up on its own once the database does.
TEST_F(CollectFaults, StartWhileTheDatabaseIsDownThenItComesUp) {
  ASSERT_TRUE(db_stop());
  start_server();
  EXPECT_EQ(post("down"), 503);
  auto css = http_get(port_, "/static/css/app.css");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->status, 200);
  ASSERT_TRUE(db_start());
  std::vector<std::string> accepted;
  ASSERT_TRUE(eventually([&] { return post("up") == 200; })) << server_->log();
  accepted.push_back("up");
  EXPECT_NE(server_->log().find("[boot] database reachable after"), std::string::npos) << server_->log();
  expect_stored_once(accepted);
  // The installed steps ran: the administrator account exists.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM zb_users WHERE username = 'chief'"), 1);
}

// Batches accepted while the database cannot take them stay in the journal through an orderly
// stop with the database down; the next start, with the database back, stores them once.
TEST_F(CollectFaults, StopWhileTheDatabaseIsDownThenAStartStoresEverything) {
  start_server();
  {
    auto tx = hold_usage_row();
    ASSERT_TRUE(tx) << tx.error().message;
    std::vector<std::string> accepted;
    for (int i = 0; i < 20; ++i) {
      const std::string name = "b" + std::to_string(i);
      ASSERT_EQ(post(name), 200);
      accepted.push_back(name);
    }
    db_kill();
    if (HasFatalFailure()) return;
    server_->send_signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(3 * kPatience), std::optional<int>(0)) << server_->log();
    EXPECT_NE(server_->log().find("[collect] stopped with 20 batches in the journal"), std::string::npos)
        << server_->log();
    (void)tx->rollback();
    ASSERT_TRUE(db_start());
    start_server();
    expect_stored_once(accepted);
  }
  EXPECT_EQ(count("SELECT event_count AS n FROM zb_usage_monthly WHERE site_id = 1"), 60);
}

// An orderly stop under load, while a backlog waits for the database, answers every request it
// has read: what is stored afterwards is exactly what was answered 200, each once; nothing of a
// batch answered 503, or of one whose request got no answer (its sender sends it again), is.
TEST_F(CollectFaults, StopUnderLoadStoresExactlyWhatItAnswered200) {
  start_server();
  std::vector<std::string> accepted;
  {
    // The accepted batches wait in the journal: a backlog.
    auto tx = hold_usage_row();
    ASSERT_TRUE(tx) << tx.error().message;
    Load load(*this, 16);
    ASSERT_TRUE(eventually([&] { return load.accepted() >= 100; })) << server_->log();
    server_->send_signal(SIGTERM);
    // The server has answered what it read and stopped serving before the store drains.
    ASSERT_TRUE(server_->wait_for_log("[collect] stopping:")) << server_->log();
    load.end();
    // Every sender had its answer (or saw its connection refused or reset, unread) while the store
    // still waits for the row: none was kept waiting for the end of the process.
    EXPECT_EQ(server_->log().find("[collect] stopped"), std::string::npos) << server_->log();
    accepted = load.names();
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(server_->wait_exit(3 * kPatience), std::optional<int>(0)) << server_->log();
  start_server();  // stores what the stop left in the journal, if anything
  expect_stored_once(accepted);
  server_->send_signal(SIGTERM);
  ASSERT_EQ(server_->wait_exit(), std::optional<int>(0)) << server_->log();
  const std::set<std::string> answered(accepted.begin(), accepted.end());
  auto rows = pool_->query("SELECT DISTINCT event_name FROM " + table());
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  size_t unanswered = 0;
  for (const auto& r : *rows) {
    const std::string name = db::toStr(r["event_name"]);
    unanswered += answered.count(name.substr(0, name.rfind('-'))) == 0;
  }
  EXPECT_EQ(unanswered, 0u) << "events stored of batches not answered 200";
}

// A database outage is told in two lines, one when it begins and one when it ends, however often
// the store tries again meanwhile.
TEST_F(CollectFaults, AnOutageIsLoggedWhenItBeginsAndWhenItEnds) {
  start_server();
  ASSERT_EQ(post("before"), 200);
  ASSERT_TRUE(eventually([&] { return stored() == 3; })) << server_->log();
  const size_t mark = server_->log().size();
  db_kill();
  if (HasFatalFailure()) return;
  // A known site's batch is kept in the journal and waits for the database.
  ASSERT_TRUE(eventually([&] { return post("during") == 200; })) << server_->log();
  std::this_thread::sleep_for(5s);  // the outage's length: the store tries again meanwhile
  ASSERT_TRUE(db_start());
  ASSERT_TRUE(server_->wait_for_log("[collect] database available again")) << server_->log();
  expect_stored_once({"before", "during"});
  const std::string during = server_->log().substr(mark);
  std::vector<std::string> lines;
  for (size_t at = during.find("[collect]"); at != std::string::npos; at = during.find("[collect]", at + 1))
    lines.push_back(during.substr(at, during.find('\n', at) - at));
  ASSERT_EQ(lines.size(), 2u) << during;
  EXPECT_NE(lines[0].find("[collect] database unavailable"), std::string::npos) << during;
  EXPECT_NE(lines[1].find("[collect] database available again"), std::string::npos) << during;
  // The premise: the store met the outage more than once.
  const size_t failed = lines[1].find(" store attempts failed");
  ASSERT_NE(failed, std::string::npos) << lines[1];
  const size_t count_at = lines[1].rfind(' ', failed - 1) + 1;
  EXPECT_GT(std::stoi(lines[1].substr(count_at, failed - count_at)), 2) << lines[1];
}

// Started again while its database is down, the server takes the batches of the sites the last
// run knew into its journal (by the snapshot it kept beside it, owner-only, without secrets) and
// refuses the others; once the database is back each is stored once, but for the batches of a
// site that stopped collecting meanwhile, which are dropped.
TEST_F(CollectFaults, RestartWhileTheDatabaseIsDownTakesTheKnownSitesBatches) {
  exec("INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (2, 1, 'sk_g', '')");
  start_server();
  ASSERT_EQ(post("before"), 200);
  ASSERT_EQ(post("paused-before", 3, "", "sk_g"), 200);
  server_->send_signal(SIGTERM);
  ASSERT_EQ(server_->wait_exit(3 * kPatience), std::optional<int>(0)) << server_->log();
  const std::filesystem::path snapshot = project_.path() / "var/collect-journal/sites.snapshot";
  ASSERT_TRUE(std::filesystem::exists(snapshot)) << server_->log();
  EXPECT_EQ(std::filesystem::status(snapshot).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto text = util::read_file(snapshot);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("sk_g"), std::string::npos) << *text;
  EXPECT_EQ(text->find("zbfaults-pass"), std::string::npos) << *text;
  exec("UPDATE zb_sites SET status = 0 WHERE id = 2");
  ASSERT_TRUE(db_stop());

  start_server();
  EXPECT_EQ(post("down"), 200) << server_->log();
  EXPECT_EQ(post("paused-down", 3, "", "sk_g"), 200) << server_->log();
  {
    auto r = http_request(port_, "POST", "/collect", {{"Content-Type", "text/plain"}},
                          R"({"site_key":"sk_unknown","events":[{"type":"custom"}]})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Retry-After"), "5");
  }
  ASSERT_TRUE(db_start());
  EXPECT_TRUE(eventually([&] { return server_->log().find("no longer collects") != std::string::npos; },
                         3 * kPatience))
      << server_->log();
  auto named = [&](const std::string& prefix) {
    return count("SELECT COUNT(*) AS n FROM " + table() + " WHERE event_name LIKE '" + prefix + "-%'");
  };
  EXPECT_TRUE(eventually([&] { return named("down") == 3; }, 3 * kPatience)) << server_->log();
  EXPECT_EQ(named("paused-down"), 0);
  EXPECT_EQ(post("up"), 200);
  EXPECT_EQ(post("paused-up", 3, "", "sk_g"), 403);
  expect_stored_once({"before", "paused-before", "down", "up"});
}

// A server started while the one it replaces still holds the journal (a deploy that starts the new
// process, here on a port of its own, before the old one has ended) answers 503 as long as the
// other holds it, takes it within moments of the other's exit and collects from then on. It
// stores the batches the other left in the journal, and every batch either answered 200 is stored
// once; the senders of the new one send each batch again under its id until it is answered 200.
TEST_F(CollectFaults, ASecondServerTakesTheJournalOnceTheFirstHasEnded) {
  start_server();
  uint16_t second_port = 0;
  do second_port = free_port();
  while (second_port == port_);
  write_config("second.json", second_port);
  ServerProcess second(ZB_BINARY_PATH, {project_.str() + "/second.json"}, project_.str());
  ASSERT_TRUE(second.wait_for_log("listening on")) << second.log();
  EXPECT_NE(second.log().find("is in use by another process (pid "), std::string::npos) << second.log();
  EXPECT_EQ(post_to(second_port, "early"), 503) << second.log();

  // The first server's batches stay in its journal through its stop.
  auto tx = hold_usage_row();
  ASSERT_TRUE(tx) << tx.error().message;
  std::vector<std::string> accepted;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "first" + std::to_string(i);
    ASSERT_EQ(post(name), 200) << server_->log();
    accepted.push_back(name);
  }

  // The second server's senders, from now on.
  std::mutex mu;
  std::vector<std::string> second_accepted;
  int second_refused = 0;
  std::jthread senders([&](std::stop_token done) {
    for (int n = 0; !done.stop_requested(); ++n) {
      const std::string name = "second" + std::to_string(n);
      const std::string id = "takeover-batch-" + std::to_string(n);
      int status = 0;
      while (!done.stop_requested() && (status = post_to(second_port, name, 3, id)) != 200) {
        {
          std::lock_guard lock(mu);
          second_refused += status == 503;
        }
        std::this_thread::sleep_for(20ms);
      }
      std::lock_guard lock(mu);
      if (status == 200) second_accepted.push_back(name);
    }
  });
  auto second_count = [&] {
    std::lock_guard lock(mu);
    return second_accepted.size();
  };
  server_->send_signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(3 * kPatience), std::optional<int>(0)) << server_->log();
  EXPECT_NE(server_->log().find("[collect] stopped with 20 batches in the journal"), std::string::npos)
      << server_->log();
  // Taken within moments of the first server's end: a few seconds on a busy machine.
  EXPECT_TRUE(eventually([&] { return second_count() > 0; }, 15s)) << second.log();
  {
    std::lock_guard lock(mu);
    EXPECT_GT(second_refused, 0) << "no batch was refused while the first server held the journal";
  }
  (void)tx->rollback();
  EXPECT_TRUE(eventually([&] { return second_count() >= 20; })) << second.log();
  senders.request_stop();
  senders.join();
  accepted.insert(accepted.end(), second_accepted.begin(), second_accepted.end());
  expect_stored_once(accepted);
  const std::string log = second.log();
  EXPECT_NE(log.find("[collect] journal: 20 batches of an earlier run to store"), std::string::npos) << log;
  size_t taken = 0;
  for (size_t at = log.find(" taken after "); at != std::string::npos; at = log.find(" taken after ", at + 1))
    ++taken;
  EXPECT_EQ(taken, 1u) << log;
  second.send_signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(3 * kPatience), std::optional<int>(0)) << second.log();
}

// SIGKILL of the server under load loses no batch it answered 200 for: the next start stores each
// from the journal, and none twice.
TEST_F(CollectFaults, ServerKilledUnderLoadThenStartedStoresEveryAcceptedBatchOnce) {
  start_server();
  std::vector<std::string> accepted;
  {
    Load load(*this, 4);
    ASSERT_TRUE(eventually([&] { return load.accepted() >= 200; })) << server_->log();
    server_->send_signal(SIGKILL);
    ASSERT_FALSE(server_->wait_exit().has_value());  // ended by the signal, no status
    load.end();
    accepted = load.names();
  }
  start_server();
  expect_stored_once(accepted);
}

// A batch whose reply the sender never got (here the server was killed while the batch waited in
// the journal) is sent again under its id: the next start stores the one the journal kept, and
// the copies it is sent are looked up and not stored again; a batch sent under another id is.
TEST_F(CollectFaults, BatchSentAgainAfterTheServerWasKilledIsStoredOnce) {
  start_server();
  const std::string id = "6d1f0a7c2e9b48d3a5c4f7e8b9a0c1d2";
  {
    auto tx = hold_usage_row();  // the batch waits in the store
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_EQ(post("kept", 3, id), 200);
    server_->send_signal(SIGKILL);
    ASSERT_FALSE(server_->wait_exit().has_value());
    (void)tx->rollback();
  }
  start_server();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("kept", 3, id), 200) << server_->log();
  EXPECT_EQ(post("other", 3, id.substr(1) + "0"), 200);
  expect_stored_once({"kept", "other"});
  // Nothing arrives later either.
  EXPECT_FALSE(eventually([&] { return stored() > 6; }, 2s));
  EXPECT_EQ(count("SELECT event_count AS n FROM zb_usage_monthly WHERE site_id = 1"), 6);
}

// A database killed under load and started again: every accepted batch stored once.
TEST_F(CollectFaults, DatabaseKilledUnderLoadLosesNothingAccepted) {
  start_server();
  std::vector<std::string> accepted;
  {
    Load load(*this, 4);
    ASSERT_TRUE(eventually([&] { return load.accepted() >= 150; })) << server_->log();
    db_kill();
    if (HasFatalFailure()) return;
    // The load meets the outage: it is declared, and the site's batches are still taken into the
    // journal while it lasts.
    ASSERT_TRUE(eventually([&] {
      return server_->log().find("[collect] database unavailable") != std::string::npos;
    })) << "the load did not meet the outage\n"
        << server_->log();
    const size_t during = load.accepted();
    ASSERT_TRUE(eventually([&] { return load.accepted() >= during + 50; }))
        << "no batch accepted during the outage\n"
        << server_->log();
    ASSERT_TRUE(db_start());
    const size_t mark = load.accepted();
    ASSERT_TRUE(eventually([&] { return load.accepted() >= mark + 150; })) << server_->log();
    load.end();
    accepted = load.names();
  }
  expect_stored_once(accepted);
  EXPECT_NE(server_->log().find("database unavailable"), std::string::npos) << server_->log();
}

// A hung database (its process stopped) turns /collect into answers, never into requests that
// wait for ever or into refusals of a site the server knows: while it hangs, before and after its
// failed reads declare an outage, every batch of the site is answered 200 from the journal, also
// that of the probe which asks the database whether it is back and finds it still out. Once the
// database goes on, every accepted batch is stored, each event once.
TEST_F(CollectFaults, HungDatabaseAnswersAndLosesNothingAccepted) {
  start_server();
  ASSERT_EQ(post("before"), 200);
  std::vector<std::string> accepted{"before"};
  ASSERT_EQ(::kill(db_pid(), SIGSTOP), 0);
  stopped_db_ = true;
  auto outage_known = [&] {
    return server_->log().find("[collect] database unavailable") != std::string::npos;
  };
  // Until a read fails (the read time-out, 5 s) and for a while of the outage after it, in which
  // the first request, and one a second or so after it, is a probe.
  std::optional<std::chrono::steady_clock::time_point> outage_since;
  for (int i = 0; !outage_since || std::chrono::steady_clock::now() - *outage_since < 6s; ++i) {
    ASSERT_LT(i, 100000) << "no outage while the database is hung\n" << server_->log();
    const std::string name = "hung" + std::to_string(i);
    const int status = post(name);  // the client gives up after kPatience: an answer comes first
    ASSERT_EQ(status, 200) << name << "\n" << server_->log();
    accepted.push_back(name);
    if (!outage_since && outage_known()) outage_since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5ms);  // a sender's pace, not a bound
  }
  ASSERT_EQ(::kill(db_pid(), SIGCONT), 0);
  stopped_db_ = false;
  ASSERT_TRUE(eventually([&] { return post("after") == 200; })) << server_->log();
  accepted.push_back("after");
  expect_stored_once(accepted);
}

// A hung database whose reads would wait longer than the test does (60 s) before they fail.
class CollectHungDatabase : public CollectFaults {
 protected:
  void SetUp() override { set_up("", "{\"rate_per_minute\":1000000}", 60); }
};

// Before any read of a hung database has failed (no outage is known yet), it holds no request
// for a site the server knows: each is answered from what the server keeps of the site, 200,
// while the database stays stopped, also for a site whose kept entry ran out before the hang; a
// site it never read waits a short while and answers 503. What was accepted is stored once the
// database goes on.
TEST_F(CollectHungDatabase, KnownSitesAreAnsweredWhileTheDatabaseHangs) {
  exec(
      "INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (2, 1, 'sk_quiet', ''), (3, 1, 'sk_new', "
      "'')");
  start_server();
  std::vector<std::string> accepted{"busy", "quiet"};
  ASSERT_EQ(post("busy"), 200);
  ASSERT_EQ(post("quiet", 3, "", "sk_quiet"), 200);
  // The quiet site's kept entry runs out (2 s) before the hang; the busy one's is kept fresh.
  for (auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
    const std::string name = "warm" + std::to_string(accepted.size());
    ASSERT_EQ(post(name), 200);
    accepted.push_back(name);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(::kill(db_pid(), SIGSTOP), 0);
  stopped_db_ = true;

  struct Sent {
    std::string site, name;
    int status;
    std::chrono::milliseconds took;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<bool> sending{true};
  auto sender = [&](const std::string& site, int k, std::chrono::milliseconds pace) {
    for (int n = 0; sending; ++n) {
      const std::string name = site + "-t" + std::to_string(k) + "b" + std::to_string(n);
      const auto began = std::chrono::steady_clock::now();
      const int status = post(name, 3, "", site);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      std::lock_guard lock(mu);
      sent.push_back({site, name, status, took});
      std::this_thread::sleep_for(pace);
    }
  };
  std::vector<std::thread> senders;
  for (int k = 0; k < 4; ++k) senders.emplace_back(sender, "sk_f", k, 5ms);
  senders.emplace_back(sender, "sk_quiet", 0, 200ms);
  senders.emplace_back(sender, "sk_new", 0, 500ms);
  // The hang's length: longer than a kept entry lives (2 s), shorter than the connector's connect
  // time-out (5 s), so that no new connection of the store can fail and declare an outage (on a
  // cluster the store may open one to the stopped node), which this test is not about.
  std::this_thread::sleep_for(4s);
  sending = false;
  // Every request is answered while the database is still stopped: none waits for its reads to
  // fail (60 s). The bound only catches requests held by the database.
  auto joined = std::async(std::launch::async, [&] {
    for (auto& t : senders) t.join();
  });
  const bool answered = joined.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "requests held by the hung database";
  ASSERT_EQ(::kill(db_pid(), SIGCONT), 0);
  stopped_db_ = false;
  joined.wait();

  std::map<std::string, std::vector<int64_t>> took;
  for (const Sent& s : sent) {
    took[s.site].push_back(s.took.count());
    if (s.site == "sk_new") {
      EXPECT_EQ(s.status, 503) << s.name;
      continue;
    }
    EXPECT_EQ(s.status, 200) << s.name << "\n" << server_->log();
    if (s.status == 200) accepted.push_back(s.name);
  }
  for (auto& [site, ms] : took) {
    ASSERT_FALSE(ms.empty()) << site;
    std::sort(ms.begin(), ms.end());
    std::cout << site << ": " << ms.size() << " requests during the hang, median " << ms[ms.size() / 2]
              << " ms, p99 " << ms[ms.size() * 99 / 100] << " ms, longest " << ms.back() << " ms\n";
  }
  EXPECT_GE(took["sk_quiet"].size(), 3u);
  expect_stored_once(accepted);
}

// A stop while the database hangs ends within its bound (30 s and a few), though each read of
// the database would wait 60 s: a page's statement, the lookup /collect reads in the background
// and the store of an accepted batch all give up. The batch stays in the journal; the next start,
// with the database going on, stores it once.
TEST_F(CollectHungDatabase, StopWhileTheDatabaseHangsEndsWithinItsBound) {
  start_server();
  ASSERT_EQ(post("before"), 200);
  ASSERT_TRUE(eventually([&] { return stored() == 3; })) << server_->log();
  std::this_thread::sleep_for(2500ms);  // the site's kept entry runs out: the next request reads it
  ASSERT_EQ(::kill(db_pid(), SIGSTOP), 0);
  stopped_db_ = true;
  // Answered from the kept entry while the background read of the site hangs; its store hangs.
  ASSERT_EQ(post("hung"), 200) << server_->log();
  // A signed-in page's handler reads the session's account and hangs in that statement.
  auto page = std::async(std::launch::async, [&] {
    try {
      auto r = http_get(port_, "/user/dashboard", {{"Cookie", "zb_token=t0k3n; zb_uid=1"}});
      return r ? r->status : 0;
    } catch (const std::exception&) {
      return 0;
    }
  });
  ASSERT_EQ(page.wait_for(1s), std::future_status::timeout) << "the page did not wait on the database";
  server_->send_signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(35s), std::optional<int>(0)) << server_->log();
  EXPECT_NE(server_->log().find("[collect] stopped with 1 batches in the journal"), std::string::npos)
      << server_->log();
  page.wait();
  ASSERT_EQ(::kill(db_pid(), SIGCONT), 0);
  stopped_db_ = false;
  start_server();
  expect_stored_once({"before", "hung"});
}

// A database out of room (its tables in a system tablespace capped at a small size: "The table
// ... is full", 1114) keeps the accepted batches in the journal, and once the journal's budget is
// used up /collect answers 503; given room again, the database gets every accepted batch once.
class CollectFullDisk : public CollectFaults {
 protected:
  void SetUp() override { set_up(kCapped, R"({"rate_per_minute":1000000,"journal_max_mb":1})"); }
  static constexpr const char* kCapped =
      "--innodb-file-per-table=0 --innodb-data-file-path=ibdata1:12M:autoextend:max:64M";
};

TEST_F(CollectFullDisk, FullDatabaseTurnsInto503sNeverIntoLostBatches) {
  start_server();
  ASSERT_EQ(post("first"), 200);
  std::vector<std::string> accepted{"first"};
  ASSERT_TRUE(eventually([&] { return stored() == 3; }));
  // Fill the tablespace.
  exec("CREATE TABLE zb_filler (id BIGINT AUTO_INCREMENT PRIMARY KEY, pad LONGBLOB)");
  // Rows ever smaller, until not even a small one fits.
  for (int size : {1000000, 100000, 10000, 1000}) {
    for (int i = 0;; ++i) {
      ASSERT_LT(i, 100000) << "the tablespace never filled";
      auto r =
          pool_->exec_text("INSERT INTO zb_filler (pad) VALUES (REPEAT('x', " + std::to_string(size) + "))");
      if (!r) {
        ASSERT_EQ(r.error().code, 1114) << r.error().message;
        break;
      }
    }
  }
  // Batches of 50 events of 20 KB each: the 1 MiB journal fills after a few.
  const std::string pad(20000, 'p');
  int unavailable = 0;
  for (int i = 0; unavailable == 0; ++i) {
    ASSERT_LT(i, 1000) << "the journal never filled";
    std::string events;
    const std::string name = "full" + std::to_string(i);
    for (int e = 0; e < 3; ++e)
      events += std::string(e ? "," : "") + R"({"type":"custom","event_name":")" + name + "-" +
                std::to_string(e) + R"(","props":{"pad":")" + pad + R"("}})";
    auto r = http_request(port_, "POST", "/collect", {{"Content-Type", "text/plain"}},
                          R"({"site_key":"sk_f","events":[)" + events + "]}");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->status == 200 || r->status == 503) << r->status << " " << r->body;
    if (r->status == 200) accepted.push_back(name);
    if (r->status == 503) ++unavailable;
  }
  EXPECT_GT(accepted.size(), 1u);
  // The stores met the full table and kept the batches for later.
  EXPECT_TRUE(server_->wait_for_log("is full")) << server_->log();
  // Room again: the server restarted without the cap.
  pool_.reset();
  ASSERT_TRUE(db_stop());
  db_options_ = "--innodb-file-per-table=0";
  ASSERT_TRUE(db_start());
  auto pool = OpenPool(cfg_);
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  pool_.emplace(std::move(*pool));
  expect_stored_once(accepted);
  EXPECT_EQ(server_->log().find("batch not stored"), std::string::npos) << server_->log();
}

}  // namespace
}  // namespace zb::test
