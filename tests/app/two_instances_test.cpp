// Two servers on one database behind a round-robin balancer, started at the same moment: the
// schema is brought up to date once, every event posted through either is stored once, and the
// roll-up passes of the two (one at a time, under the roll-up lease) leave the same statistics
// as one pass of a single server over the same rows. Under ZB_TEST_GALERA=1 scripts/test the
// second server works on another node of the cluster.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/convert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/rollup/aggregator.h"
#include "support/db/schema_db.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/tcp_balancer.h"
#include "support/temp_dir.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

constexpr int kBatches = 40;
constexpr int kEventsPerBatch = 5;

// The statistics tables the roll-up pass writes.
constexpr const char* kStatsTables[] = {
    "zb_stats_hourly",       "zb_stats_daily",          "zb_stats_dim_daily",
    "zb_goal_stats_daily",   "zb_funnel_stats_daily",   "zb_heat_buckets",
    "zb_scroll_depth_daily", "zb_element_clicks_daily", "zb_sessions"};

class TwoInstances : public SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    std::string second_port = testDb->config().port;
    if (auto ports = GaleraPortsFromEnv(); ports && ports->size() > 1) second_port = (*ports)[1];
    exec("INSERT INTO zb_users (id, username, status) VALUES (7, 'owner', 1)");
    exec("INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (3, 7, 'sk_two', '')");
    exec(
        "INSERT INTO zb_goals (site_id, name, match_type, match_value, status) VALUES (3, 'buy', "
        "'url_prefix', "
        "'/p/1', 1)");
    for (int i = 0; i < 2; ++i) {
      auto& d = dirs[i];
      // Neither server holds its port yet: the second must not be handed the first one's.
      do ports[i] = free_port();
      while (i == 1 && ports[1] == ports[0]);
      d.write("language/en/common.json", "{}");
      d.write("template/default/public/index.html", "<p>{{.Title}}</p>");
      d.write("cache/install.lock", "installed\n");
      // The bookkeeping is empty: each start brings the schema up to date from these files.
      std::error_code ec;
      std::filesystem::create_directory_symlink(std::filesystem::path(ZB_SOURCE_DIR) / "migrations",
                                                d.path() / "migrations", ec);
      ASSERT_FALSE(ec) << ec.message();
      const auto& c = testDb->config();
      d.write("config.json", R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(ports[i]) +
                                 R"(},"database":{"host":")" + c.host + R"(","port":")" +
                                 (i == 0 ? c.port : second_port) + R"(","user":")" + c.user +
                                 R"(","password":")" + c.password + R"(","database":")" + c.database +
                                 R"("},"app":{"debug":true},"collect":{"rate_per_minute":100000},)"
                                 R"("admin":{"username":"chief","initial_password":"first-secret"}})");
    }
  }

  // Both servers, started at the same moment; each must come up.
  void start_both() {
    for (int i = 0; i < 2; ++i)
      servers[i] = std::make_unique<ServerProcess>(
          ZB_BINARY_PATH, std::vector<std::string>{dirs[i].str() + "/config.json"}, dirs[i].str());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(servers[i]->wait_for_log("listening on")) << servers[i]->log();
  }

  void stop_both() {
    for (auto& s : servers) s->send_signal(SIGTERM);
    for (auto& s : servers) EXPECT_EQ(s->wait_exit(), std::optional<int>(0)) << s->log();
  }

  std::string both_logs() const { return servers[0]->log() + "\n----\n" + servers[1]->log(); }

  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The rows of a table as text, sorted, without the columns that differ between two writers of
  // the same rows (ids, write times).
  std::vector<std::string> rows_of(db::Database& d, const std::string& schema, const std::string& table) {
    auto cols = d.GetAllPrepared(
        "SELECT column_name AS c FROM information_schema.columns WHERE table_schema = ? AND table_name = ? "
        "AND column_name NOT IN ('id', 'created_at', 'updated_at') ORDER BY ordinal_position",
        {schema, table});
    EXPECT_TRUE(cols) << (cols ? "" : cols.error().message);
    std::string list;
    for (const auto& r : cols ? *cols : db::Rows{})
      list += (list.empty() ? "`" : ", `") + db::toStr(r["c"]) + "`";
    auto rows = d.GetAllPrepared("SELECT " + list + " FROM `" + schema + "`.`" + table + "`");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    std::vector<std::string> out;
    for (const auto& r : rows ? *rows : db::Rows{}) {
      std::string line;
      for (const auto& [k, v] : r) line += k + "=" + db::toStr(v) + " ";
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dirs[2];
  uint16_t ports[2] = {0, 0};
  std::unique_ptr<ServerProcess> servers[2];
};

TEST_F(TwoInstances, StoreOnceRollUpOnceAndReportAsOneServer) {
  start_both();
  if (HasFatalFailure()) return;
  // The schema was brought up to date by one of them; the other waited and found it done.
  EXPECT_EQ(count_of(both_logs(), "[schema] baseline stamped"), 1u) << both_logs();
  EXPECT_EQ(count_of(both_logs(), "warn: schema migrate ready"), 0u) << both_logs();
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(ZB_SOURCE_DIR) + "/migrations"))
    files += e.path().string().ends_with(".mysql.sql") ? 1 : 0;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_schema_migrations"), files);

  // Every batch through the balancer is accepted, by both servers in turn.
  const std::string table = pipeline::EventTableForUnix(pipeline::now_unix());
  {
    TcpBalancer balancer({ports[0], ports[1]});
    for (int b = 0; b < kBatches; ++b) {
      std::string events;
      for (int e = 0; e < kEventsPerBatch; ++e) {
        const int n = b * kEventsPerBatch + e;
        events += std::string(e ? "," : "") + R"({"type":"pageview","path":"/p/)" + std::to_string(n) +
                  R"(","session_id":"s)" + std::to_string(n % 12) + R"(","visitor_id":"v)" +
                  std::to_string(n % 7) + R"(","referrer":"https://www.google.com/search?q=x"})";
      }
      auto r = http_request(balancer.port(), "POST", "/collect", {{"Content-Type", "text/plain"}},
                            R"({"site_key":"sk_two","events":[)" + events + "]}");
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->status, 200) << r->body;
      EXPECT_NE(r->body.find(R"("accepted":)" + std::to_string(kEventsPerBatch)), std::string::npos)
          << r->body;
    }
    EXPECT_EQ(balancer.handed(), (std::vector<int>{kBatches / 2, kBatches / 2}));
  }
  const int64_t total = kBatches * kEventsPerBatch;
  EXPECT_TRUE(eventually([&] { return scalar("SELECT COUNT(*) FROM `" + table + "`") >= total; }))
      << both_logs();
  stop_both();  // stores whatever either still holds
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM `" + table + "`"), total);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT path) FROM `" + table + "`"), total);
  EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE site_id = 3"), total);

  // The same rows in a database of their own, rolled up by one pass of this process.
  auto ref = TestDatabase::Create();
  ASSERT_TRUE(ref) << ref.error().message;
  const std::string a = testDb->name(), r = (*ref)->name();
  exec("CREATE TABLE `" + r + "`.`" + table + "` LIKE `" + a + "`.`" + table + "`");
  for (const std::string t : {"zb_users", "zb_sites", "zb_goals", "zb_sessions", "zb_usage_monthly"})
    exec("CREATE TABLE `" + r + "`.`" + t + "` LIKE `" + a + "`.`" + t + "`");
  for (const std::string t :
       {table.c_str(), "zb_users", "zb_sites", "zb_goals", "zb_sessions", "zb_usage_monthly"})
    exec("INSERT INTO `" + r + "`.`" + t + "` SELECT * FROM `" + a + "`.`" + t + "`");
  auto text = util::read_file(std::string(ZB_SOURCE_DIR) + "/install/database.sql");
  ASSERT_TRUE(text);
  core::Config ref_cfg = (*ref)->fullConfig();
  auto ref_db = core::OpenMySQL(&ref_cfg);
  ASSERT_TRUE(ref_db) << ref_db.error().message;
  for (const auto& stmt : schemaStatements(*text)) {  // the tables not copied
    auto made = (*ref_db)->raw_pool().exec_text(stmt);
    ASSERT_TRUE(made) << made.error().message;
  }

  // Both servers start again at once and each makes its first pass at once: one at a time.
  start_both();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] {
    const std::string logs = both_logs();
    return count_of(logs, "[agg] pass done: 1 sites") >= 1 &&
           count_of(logs, "[agg] pass done") + count_of(logs, "[agg] pass skipped") >= 2;
  })) << both_logs();
  stop_both();
  EXPECT_EQ(count_of(both_logs(), "lease lost"), 0u) << both_logs();
  EXPECT_EQ(pipeline::aggregate_pass(**ref_db, pipeline::now_unix()), 1u);

  for (const char* t : kStatsTables) {
    SCOPED_TRACE(t);
    // A node of the cluster may apply the other node's last writes a moment later.
    std::vector<std::string> mine, single;
    eventually([&] {
      mine = rows_of(*db, a, t);
      single = rows_of(**ref_db, r, t);
      return mine == single;
    });
    EXPECT_EQ(mine, single);
  }
  EXPECT_GT(scalar("SELECT COUNT(*) FROM zb_stats_daily WHERE site_id = 3"), 0);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM zb_goal_stats_daily"), 0);
  EXPECT_TRUE((*ref_db)->Close());
}

}  // namespace
}  // namespace zb::test
