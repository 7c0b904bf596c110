// Installing with the real program over HTTP, from an empty database: the wizard's API from the
// first page to the restarted process, a finish interrupted and retried, and the refusal to take
// over a database that is already installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/schema_migrations.h"
#include "db/convert.h"
#include "support/db/test_db.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/json.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;

// A project directory (also the working directory) whose installation files are those of the
// source tree, a configuration pointing at a fresh empty database and one migration file.
class Install : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    port = free_port();
    for (const char* d : {"language", "template", "static", "install"})
      fs::create_directory_symlink(fs::path(ZB_SOURCE_DIR) / d, dir.path() / d);
    dir.write("migrations/0001_first.mysql.sql", "ALTER TABLE zb_users ADD COLUMN first_extra INT");
    writeConfig(config.database);
  }
  void writeConfig(const core::DatabaseConfig& d) {
    Json j = Json::object();
    j["server"] = Json{{"host", "127.0.0.1"}, {"port", port}};
    j["database"] = Json{{"host", d.host},
                         {"port", d.port},
                         {"user", d.user},
                         {"password", d.password},
                         {"database", d.database}};
    dir.write("config.json", util::json_encode(j));
  }
  // Starts the program (the one built, or a copy at another path) and waits until it listens.
  void start(const std::string& binary = ZB_BINARY_PATH, const std::string& config_arg = "") {
    std::string arg = config_arg.empty() ? dir.str() + "/config.json" : config_arg;
    server = std::make_unique<ServerProcess>(binary, std::vector<std::string>{arg}, dir.str());
    ASSERT_TRUE(server->wait_for_log("listening on 127.0.0.1:" + std::to_string(port))) << server->log();
  }
  // A copy of the program in a CMake scratch directory, which never restarts itself.
  std::string devBuildCopy() {
    fs::path copy = scratch.path() / "CMakeFiles" / "zembrite";
    fs::create_directories(copy.parent_path());
    fs::copy_file(ZB_BINARY_PATH, copy);
    return copy.string();
  }
  // One request; the JSON of the reply, its status checked.
  Json call(const std::string& method, const std::string& target, const std::string& body, int status,
            const HeaderList& extra = {}) {
    HeaderList h = {{"Content-Type", "application/json"}};
    h.insert(h.end(), extra.begin(), extra.end());
    auto r = http_request(port, method, target, h, body);
    EXPECT_TRUE(r.has_value()) << target;
    if (!r) return {};
    EXPECT_EQ(r->status, status) << method << " " << target << ": " << r->body;
    last_body = r->body;
    auto j = util::json_parse(r->body);
    EXPECT_TRUE(j.has_value()) << r->body;
    return j ? *j : Json();
  }
  // The status of a GET, 0 when nothing listens.
  int status(const std::string& target) {
    try {
      auto r = http_get(port, target);
      return r ? r->status : 0;
    } catch (const std::runtime_error&) {
      return 0;
    }
  }
  int64_t scalar(const std::string& sql, const db::Args& args = {}) {
    auto v = db->GetOnePrepared(sql, args);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v && *v ? db::toInt64(**v) : -1;
  }
  std::string text(const std::string& sql, const db::Args& args = {}) {
    auto v = db->GetOnePrepared(sql, args);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? db::toStr(**v) : "";
  }
  Json savedConfig() {
    auto t = util::read_file(dir.path() / "config.json");
    EXPECT_TRUE(t.has_value());
    auto j = t ? util::json_parse(*t) : Result<Json>(Json());
    return j ? *j : Json();
  }
  // Polls until the target answers with the status (the restarted process may still be starting).
  bool waitForStatus(const std::string& target, int want) {
    return eventually([&] { return status(target) == want; });
  }
  static size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }

  TempDir dir, scratch;
  uint16_t port = 0;
  std::unique_ptr<ServerProcess> server;
  std::string last_body;
};

constexpr const char* kPassword = "s3cret-Pass";

TEST_F(Install, FromAnEmptyDatabaseToTheRestartedProcess) {
  // A relative configuration path: the successor must run with the same arguments in the same
  // working directory to find it.
  start(ZB_BINARY_PATH, "config.json");
  EXPECT_EQ(status("/"), 302);
  auto page = http_get(port, "/install?lang=zh_CN");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("const LANG = \"zh-cn\";"), std::string::npos);
  EXPECT_NE(page->body.find(R"({"code":"en","label":"English"})"), std::string::npos);
  EXPECT_EQ(page->body.find("/*__ZB_INSTALL_I18N__*/"), std::string::npos);
  EXPECT_THAT(page->header_values("Set-Cookie"),
              ::testing::Contains("zb_install_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax"));

  EXPECT_EQ(call("GET", "/api/install/check", "", 200)["installed"], false);
  EXPECT_EQ(call("GET", "/api/install/database-options", "", 200)["mysql"]["has_password"], true);
  EXPECT_EQ(last_body.find(config.database.password), std::string::npos);
  EXPECT_EQ(call("POST", "/api/install/check-config", "{}", 200)["success"], true) << last_body;
  EXPECT_EQ(call("POST", "/api/install/import-database", "", 200)["success"], true) << last_body;

  // A kept-alive connection to the old process must end with it: no descriptor passes to the
  // successor.
  HttpConnection kept(port);
  auto first = kept.request("GET", "/api/install/check");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);

  Json done = call("POST", "/api/install/finish",
                   R"({"admin_username":"boss","admin_password":"  )" + std::string(kPassword) +
                       R"(  ","admin_email":"boss@example.com"})",
                   200, {{"Origin", "http://wizard.example:8311"}});
  EXPECT_EQ(done["message"],
            "安装成功。请记下管理员帐号与密码；服务就绪后点击「进入首页」（不会自动跳转）。");
  EXPECT_EQ(done["data"].dump(), Json({{"auto_restart", true},
                                       {"database_name", config.database.database},
                                       {"database_type", "MySQL"},
                                       {"email", "boss@example.com"},
                                       {"ok", true},
                                       {"site_url", "http://wizard.example:8311/"},
                                       {"username", "boss"}})
                                     .dump());

  // The gate answers installed at once; the process then hands over to its successor.
  EXPECT_EQ(status("/api/install/check"), 404);
  EXPECT_TRUE(server->wait_for_log("[install] self-restart scheduled; exiting for clean rebinding"))
      << server->log();
  EXPECT_EQ(server->wait_exit(), 0);
  EXPECT_TRUE(kept.wait_closed());
  ASSERT_TRUE(waitForStatus("/install", 302)) << server->log();
  EXPECT_EQ(count(server->log(), "listening on 127.0.0.1:" + std::to_string(port)), 2u) << server->log();
  EXPECT_EQ(status("/api/install/check"), 404);
  auto again = http_request(port, "POST", "/api/install/finish", {}, R"({"admin_password":"another"})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 404);

  // What the install left behind.
  auto marker = util::read_file(dir.path() / "cache/install.lock");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, "Zembrite (zembrite) installed!\n");
  Json cfg = savedConfig();
  EXPECT_EQ(cfg["admin"]["username"], "boss");
  EXPECT_EQ(cfg["admin"]["site_url"], "http://wizard.example:8311/");
  EXPECT_EQ(cfg["app"]["site_url"], "http://wizard.example:8311/");
  EXPECT_EQ(cfg["database"]["password"], config.database.password);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM zb_users WHERE username='boss' AND gid=1 AND status=1 AND max_sites=50 "
             "AND max_events_month=5000000 AND plan_id=0 AND email='boss@example.com' AND created_at>0"),
      1);
  std::string hash = text("SELECT password FROM zb_users WHERE username='boss'");
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_EQ(text("SELECT password FROM zb_admins WHERE username='boss'"), hash);
  // The migration file was recorded, not run: a new install is stamped.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_schema_migrations WHERE version=1 AND name='first'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
                   "TABLE_NAME='zb_users' AND COLUMN_NAME='first_extra'"),
            0);
  // The password never reached the log.
  EXPECT_EQ(server->log().find(kPassword), std::string::npos);
  EXPECT_NE(server->log().find("[install] admin.username=boss"), std::string::npos);
}

TEST_F(Install, InterruptedFinishIsRetried) {
  start(devBuildCopy());
  // The marker cannot be written while "cache" is a file: the finish stops after the account and
  // the configuration.
  dir.write("cache", "in the way");
  const std::string body =
      R"({"admin_user":"ops","admin_username":"  ","admin_pass":"密码","import_sql":true})";
  Json failed = call("POST", "/api/install/finish", body, 500);
  EXPECT_EQ(failed["message"], "写 install.lock 失败");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users WHERE username='ops'"), 1);
  EXPECT_EQ(savedConfig()["admin"]["username"], "ops");
  EXPECT_EQ(status("/api/install/check"), 200);  // still not installed

  fs::remove(dir.path() / "cache");
  Json done = call("POST", "/api/install/finish", body, 200);
  // A development build does not restart: it goes on serving, installed.
  EXPECT_EQ(done["message"], "安装完成");
  EXPECT_EQ(done["data"]["auto_restart"], false);
  EXPECT_EQ(done["data"]["email"], "ops@localhost");
  EXPECT_EQ(done["data"]["site_url"], "http://127.0.0.1/");                    // from the request's Host
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users WHERE username='ops'"), 1);  // re-created, not doubled
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_admins WHERE username='ops'"), 1);
  EXPECT_TRUE(server->wait_for_log("self-restart skipped")) << server->log();
  // A restart, had one been scheduled, would end this process 0.6 s on.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(server->wait_exit(std::chrono::milliseconds(10)).has_value());
  EXPECT_EQ(status("/api/install/check"), 404);
  EXPECT_EQ(status("/install"), 302);
}

TEST_F(Install, FinishRefusals) {
  start(devBuildCopy());
  struct {
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"not json", 400, "invalid json"},
      {R"({"admin_password": 123456})", 400, "invalid json"},
      {R"({"admin_password":"secret","import_sql":"yes"})", 400, "invalid json"},
      {R"({"admin_pass":"12345"})", 400, "管理员密码至少 6 位"},
      {R"({"admin_password":"     12345     "})", 400, "管理员密码至少 6 位"},
      {R"({"admin_password":"secret"})", 500, "创建管理员用户失败: "},  // no tables yet
      {R"({"admin_password":")" + std::string(73, 'x') + R"(","import_sql":true})", 500,
       "password hash failed"},
  };
  for (const auto& c : cases) {
    Json r = call("POST", "/api/install/finish", c.body, c.status);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.message)) << c.body << ": " << last_body;
    EXPECT_EQ(r["error_code"], c.status);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users"), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "cache/install.lock"));
}

// A fresh server whose configuration did not reach the database at start: pointed at an
// installed database later, neither import nor finish may replace its administrator.
TEST_F(Install, TakeoverOfAnInstalledDatabaseRefused) {
  core::DatabaseConfig unreachable = config.database;
  unreachable.port = "1";
  writeConfig(unreachable);
  start(devBuildCopy());
  EXPECT_NE(server->log().find("[boot] db not ready (install mode)"), std::string::npos);

  auto schema = util::read_file(fs::path(ZB_SOURCE_DIR) / "install/database.sql");
  ASSERT_TRUE(schema.has_value());
  for (const auto& stmt : core::split_sql_statements(*schema)) exec(stmt);
  exec("INSERT INTO zb_users (username, password, gid) VALUES ('admin', 'owner-hash', 1)");

  EXPECT_EQ(call("POST", "/api/install/check-config", R"({"port":")" + config.database.port + "\"}",
                 200)["success"],
            true);
  Json refused = call("POST", "/api/install/finish", R"({"admin_password":"attacker"})", 403);
  EXPECT_EQ(refused["message"], "already installed");
  Json import = call("POST", "/api/install/import-database", "", 403);
  EXPECT_EQ(import["message"], "already installed");
  EXPECT_EQ(text("SELECT password FROM zb_users WHERE username='admin'"), "owner-hash");
  EXPECT_FALSE(fs::exists(dir.path() / "cache/install.lock"));
}

}  // namespace
}  // namespace zb::test
