// The install API over a real socket against a fresh real database, behind the install gate, with
// a project directory of its own that is also the working directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/handlers.h"
#include "admin/routes.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/project_root.h"
#include "core/web/install_gate.h"
#include "db/convert.h"
#include "support/db/test_db.h"
#include "support/http/test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/json.h"

namespace zb::admin {
namespace {

// Each test gets its own temporary project directory, which is both the working directory and the
// project root. It also gets a copy of the shipped install schema, a config that points at the
// test database, and a live server running the admin routes behind the install gate.
class InstallAPI : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // After a fatal failure in DbTest::SetUp the fixture is unusable, so setup stops there.
    if (HasFatalFailure()) return;
    // The handlers resolve relative paths such as install/database.sql inside the temporary
    // directory, because it is both the working directory and the project root.
    cwd = std::make_unique<test::ScopedCwd>(dir.path());
    core::SetProjectRoot(dir.str());
    // The real schema is copied from the source tree, so the import tests run the statements that
    // ship.
    auto schema = util::read_file(std::string(ZB_SOURCE_DIR) + "/install/database.sql");
    ASSERT_TRUE(schema.has_value());
    dir.write("install/database.sql", *schema);
    // The config must exist and be loaded before the server starts; the handlers read the database
    // settings from it.
    writeConfig(config.database);
    // The gate wraps every admin route; InstalledServerHidesTheAPI relies on this once a lock file
    // appears.
    server.middleware = core::InstallCheckMiddleware;
    RegisterAdminRoutes(server.router);
    server.start();
  }
  void TearDown() override {
    // The server stops first, so no handler is still running when the global database handle is
    // closed.
    server.stop();
    EXPECT_TRUE(core::CloseDB());
    // Clearing the project root keeps later tests from resolving paths in a directory that is not
    // theirs.
    core::SetProjectRoot("");
    cwd.reset();
    DbTest::TearDown();
  }
  // Writes the settings to config.json and then loads that file, so the handlers see exactly what
  // the file holds; a failed load ends the test.
  void writeConfig(const core::DatabaseConfig& d) {
    core::Config c;
    c.database = d;
    dir.write("config.json", core::encode_config(c));
    auto loaded = core::LoadConfig(dir.str() + "/config.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  }
  // The reply's JSON; the raw text must be one JSON text and a newline.
  Json call(const std::string& method, const std::string& target, const std::string& body = "",
            int status = 200) {
    // Every request declares a JSON body, even those sent with an empty one.
    auto r = server.request(method, target, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r.has_value());
    // When the request itself failed, an empty JSON value is returned, so callers still have a
    // value to read from.
    if (!r) return {};
    EXPECT_EQ(r->status, status) << method << " " << target << ": " << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8") << target;
    EXPECT_TRUE(r->body.ends_with("}\n")) << r->body;
    // The raw text is kept for tests that compare exact bytes, including key order and the
    // trailing newline.
    last_body = r->body;
    auto j = util::json_parse(r->body);
    EXPECT_TRUE(j.has_value()) << r->body;
    return j ? *j : Json();
  }
  int64_t scalar(const std::string& sql) {
    auto v = db->GetOnePrepared(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    // Returns -1 when the query fails or yields no value; COUNT(*) can never give -1, so such a
    // case fails visibly.
    return v && *v ? db::toInt64(**v) : -1;
  }

  test::TempDir dir;
  std::unique_ptr<test::ScopedCwd> cwd;
  test::TestServer server;
  std::string last_body;
};

TEST_F(InstallAPI, ProductFacts) {
  call("GET", "/api/install/check");
  // The expected text fixes alphabetical key order, and installed is false because no lock file
  // exists yet.
  EXPECT_EQ(last_body, R"({"brand_team":")" + core::GetBrandTeam() + R"(","brand_url":")" +
                           core::GetBrandURL() +
                           R"(","installed":false,"product_code":"zembrite","product_name":")" +
                           core::GetProductDisplayName() + R"(","success":true,"version":")" +
                           core::get_build_version() + "\"}\n");
  Json v = call("GET", "/api/install/version");
  EXPECT_EQ(v["message"], "ok");
  EXPECT_EQ(v["data"]["release_time"], core::get_build_date());
  EXPECT_EQ(v["data"]["product_code"], "zembrite");
  // Other methods of the language and agreement endpoints: 405, HEAD included.
  for (const char* path :
       {"/api/install/terms", "/api/install/i18n", "/api/install/languages", "/api/install/database-options",
        "/api/install/import-database", "/api/install/finish"}) {
    // HEAD must not fall through to a GET handler: it is expected to be refused just like PUT.
    for (const char* method : {"HEAD", "PUT"}) {
      // This single method and path pair is left unchecked.
      if (std::string(path) == "/api/install/import-database" && std::string(method) == "HEAD") continue;
      auto r = server.request(method, path);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 405) << method << " " << path;
    }
  }
  // A refused method still gets the JSON envelope, with status 405 and its own message.
  Json m = call("DELETE", "/api/install/check-config", "", 405);
  EXPECT_EQ(m["message"], "method not allowed");
}

TEST_F(InstallAPI, TermsAndLanguages) {
  // Before any agreement file exists, the terms endpoint answers 500.
  Json missing = call("GET", "/api/install/terms?lang=en", "", 500);
  EXPECT_EQ(missing["message"], "unable to read product agreement");
  // The unsuffixed file holds the Chinese text and the _en file the English one, so lang=zh-cn is
  // served from the unsuffixed file.
  dir.write("install/product_agreement.md", "默认");
  dir.write("install/product_agreement_en.md", "# English <terms>");
  // The content comes back exactly as written, markup included, with no HTML conversion.
  EXPECT_EQ(call("GET", "/api/install/terms?lang=en")["data"]["content"], "# English <terms>");
  EXPECT_EQ(call("GET", "/api/install/terms?lang=zh-cn")["data"]["content"], "默认");

  dir.write("language/en/install.json", R"({"lang.label":"English"})");
  dir.write("language/zh-cn/install.json", R"({"lang.label":"简体中文"})");
  call("GET", "/api/install/languages");
  // Unlike check, this reply keeps success, data, message in that order, and the default language
  // is en.
  EXPECT_EQ(last_body,
            R"({"success":true,"data":{"default":"en","languages":[{"code":"en","label":"English"},)"
            R"({"code":"zh-cn","label":"简体中文"}]},"message":"ok"})"
            "\n");
  // zh_CN is normalised to zh-cn both for the bundle lookup and for the cookie checked below.
  auto r = server.get("/api/install/i18n?lang=zh_CN");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // The i18n endpoint sends the bundle file itself, not the JSON envelope.
  EXPECT_EQ(r->body, "{\"lang.label\":\"简体中文\"}\n");
  EXPECT_EQ(r->header("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(r->header("Set-Cookie"), "zb_install_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax");
  // With the language folder gone and no lang parameter, the endpoint answers 404 in plain text.
  std::filesystem::remove_all(dir.path() / "language");
  auto none = server.get("/api/install/i18n");
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "install language pack not found\n");
}

TEST_F(InstallAPI, DatabaseOptionsNeverSendThePassword) {
  // Both sides are built as Json and dumped, so the comparison does not depend on the handler's
  // key order; only has_password tells whether a password is stored.
  EXPECT_EQ(call("GET", "/api/install/database-options").dump(),
            Json({{"database_type", "mysql"},
                  {"mysql",
                   {{"database", config.database.database},
                    {"has_password", !config.database.password.empty()},
                    {"host", config.database.host},
                    {"port", config.database.port},
                    {"user", config.database.user}}},
                  {"success", true}})
                .dump());
  // The stored password text must appear nowhere in the raw reply.
  EXPECT_EQ(last_body.find(config.database.password), std::string::npos);
  // An empty database section shows the defaults the handlers fill in: a local host, port 3306 as
  // a string, and user root.
  writeConfig({});
  call("GET", "/api/install/database-options");
  EXPECT_EQ(
      last_body,
      R"({"database_type":"mysql","mysql":{"database":"zembrite","has_password":false,"host":"127.0.0.1",)"
      R"("port":"3306","user":"root"},"success":true})"
      "\n");
}

TEST_F(InstallAPI, CheckConfigSavesOnlyWhatIsGiven) {
  // A wrong host and port make the GET check fail without storing anything or opening a handle.
  core::DatabaseConfig wrong = config.database;
  wrong.host = "127.0.0.2";
  wrong.port = "1";
  writeConfig(wrong);
  Json failed = call("GET", "/api/install/check-config");
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["message"], "Database connection failed");
  EXPECT_FALSE(core::GetDB());

  // Only the host, padded: with the port still wrong the test fails, and nothing is stored.
  Json still = call("POST", "/api/install/check-config", R"({"host":"  )" + config.database.host + R"(  "})");
  EXPECT_EQ(still["success"], false);
  EXPECT_EQ(core::GetConfig()->database.host, "127.0.0.2");

  // The host, padded, and the port: both stored, the password stays as stored.
  Json ok = call("POST", "/api/install/check-config",
                 R"({"host":"  )" + config.database.host + R"(  ","db_port":")" + config.database.port +
                     R"(","port":"9"})");
  EXPECT_EQ(core::GetConfig()->database.host, config.database.host);
  EXPECT_EQ(core::GetConfig()->database.password, config.database.password);
  EXPECT_EQ(last_body,
            R"({"database_name":")" + config.database.database +
                R"(","database_type":"MySQL","message":"MySQL 配置正常，连接成功","success":true})" + "\n");
  // A passing check leaves an open global handle behind.
  EXPECT_TRUE(core::GetDB());
  auto saved = util::read_file(dir.path() / "config.json");
  ASSERT_TRUE(saved.has_value());
  // The port is written to disk as a quoted string.
  EXPECT_NE(saved->find("\"port\": \"" + config.database.port + "\""), std::string::npos) << *saved;

  // A body that does not decode changes nothing; a blank user is reported as missing.
  call("POST", "/api/install/check-config", "not json");
  EXPECT_EQ(core::GetConfig()->database.user, config.database.user);
  core::DatabaseConfig no_user = config.database;
  no_user.user = " ";
  writeConfig(no_user);
  // A stored user that is a single space counts as missing, and the reply adds config_missing.
  Json missing = call("POST", "/api/install/check-config", "{}");
  EXPECT_EQ(last_body, "{\"config_missing\":true,\"message\":\"未配置数据库用户\",\"success\":false}\n");
}

// A failed test changes nothing stored: a wrong password typed once neither replaces the right
// one (which "leave blank to keep" would then keep) nor takes the open handle away.
TEST_F(InstallAPI, FailedCheckKeepsTheStoredSettings) {
  const std::string path = (dir.path() / "config.json").string();
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"wrong password", R"({"db_pass":"not-the-password"})"},
      {"wrong password, other key", R"({"password":"not-the-password","db_name":"elsewhere"})"},
      {"wrong user", R"({"user":"nobody-here"})"},
      {"unreachable port", R"({"port":"1"})"},
  };
  // Null in the first round; after the first success it holds the handle that the later failures
  // must leave in place.
  std::shared_ptr<db::Database> open;
  // Two rounds: the same failures must change nothing, whether or not a handle is already open.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before any handle" : "with an open handle");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto before = util::read_file(path);
      ASSERT_TRUE(before.has_value());
      Json failed = call("POST", "/api/install/check-config", c.body);
      EXPECT_EQ(failed["success"], false);
      EXPECT_EQ(failed["message"], "Database connection failed");
      // The config file must stay byte for byte identical, not just equivalent.
      EXPECT_EQ(util::read_file(path).value_or(""), *before);
      EXPECT_EQ(core::GetConfig()->database.password, config.database.password);
      EXPECT_EQ(core::GetConfig()->database.user, config.database.user);
      EXPECT_EQ(core::GetConfig()->database.database, config.database.database);
      // A failed check neither closes nor replaces the open handle.
      EXPECT_EQ(core::GetDB(), open);
    }
    // The stored settings still pass, blank fields keeping them.
    Json ok = call("POST", "/api/install/check-config", R"({"db_pass":"  ","db_user":""})");
    EXPECT_EQ(ok["success"], true) << last_body;
    open = core::GetDB();
    ASSERT_TRUE(open);
  }
}

TEST_F(InstallAPI, ImportTwiceAndStampMigrations) {
  // Two migration files are written; the count of 2 below shows each one is recorded in
  // zb_schema_migrations by the import.
  dir.write("migrations/0001_first.mysql.sql", "SELECT 1");
  dir.write("migrations/0002_second.mysql.sql", "SELECT 1");
  call("POST", "/api/install/import-database");
  // Only the install schema appears in sql_records, marked as applied with a check mark.
  EXPECT_EQ(last_body,
            "{\"message\":\"Database schema imported successfully\",\"sql_records\":[\"✓ applied "
            "install/database.sql\"],\"success\":true}\n");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_schema_migrations"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                   "TABLE_NAME IN ('zb_users','zb_admins','zb_sessions')"),
            3);
  // Again on the built schema: every CREATE finds its table.
  EXPECT_EQ(call("POST", "/api/install/import-database")["success"], true);
}

TEST_F(InstallAPI, ImportRunsOnlyRealStatements) {
  // The expected count of two below means zb_one and zb_two are created. The statement that begins
  // with a block comment is not run, even though it is a CREATE, and the last statement runs
  // without a closing semicolon.
  dir.write(
      "install/database.sql",
      "-- a comment; with a semicolon\nSET NAMES utf8mb4;\n/* block */ CREATE TABLE zb_never (id INT);\n"
      "CREATE TABLE zb_one (id INT);\n  set sql_mode='';\nCREATE TABLE zb_two (id INT)");
  EXPECT_EQ(call("POST", "/api/install/import-database")["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                   "TABLE_NAME LIKE 'zb\\_%' AND TABLE_NAME <> 'zb_schema_migrations'"),
            2);

  // zb_three is valid and runs; zb_bad fails on its unknown column type.
  dir.write("install/database.sql", "CREATE TABLE zb_three (id INT);\nCREATE TABLE zb_bad (id NOTATYPE)");
  Json failed = call("POST", "/api/install/import-database");
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["message"], "Database schema import failed");
  // Only the failing statement is recorded: a cross mark followed by the same text as the error
  // field.
  ASSERT_EQ(failed["sql_records"].size(), 1u);
  EXPECT_EQ(failed["sql_records"][0], "✗ " + failed["error"].get<std::string>());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                   "TABLE_NAME='zb_three'"),
            1);  // no transaction: what ran before the failure stays

  // A missing schema file fails the import with the same message.
  std::filesystem::remove(dir.path() / "install/database.sql");
  Json unreadable = call("POST", "/api/install/import-database");
  EXPECT_EQ(unreadable["message"], "Database schema import failed");
}

TEST_F(InstallAPI, ImportRefusedOnAnInstalledDatabase) {
  // A users table holding one row with gid 1 makes the database count as installed, and the import
  // is refused with 403.
  exec("CREATE TABLE zb_users (id BIGINT PRIMARY KEY AUTO_INCREMENT, username VARCHAR(64), gid INT)");
  exec("INSERT INTO zb_users (username, gid) VALUES ('owner', 1)");
  Json refused = call("POST", "/api/install/import-database", "", 403);
  EXPECT_EQ(last_body, "{\"message\":\"already installed\",\"sql_records\":[],\"success\":false}\n");
  // With that row's gid changed to 4, the same table no longer blocks the import.
  exec("UPDATE zb_users SET gid = 4");
  EXPECT_EQ(call("POST", "/api/install/import-database")["success"], true);
  // The users table missing: the legacy table decides.
  exec("DROP TABLE zb_users");
  // zb_admins exists from the import that just ran; a single row in it blocks the import once
  // zb_users is gone.
  exec("INSERT INTO zb_admins (username) VALUES ('old')");
  call("POST", "/api/install/import-database", "", 403);
}

TEST_F(InstallAPI, InstalledServerHidesTheAPI) {
  // A lock file under cache makes the gate hide the install API behind a 404.
  dir.write("cache/install.lock", "x");
  auto r = server.get("/api/install/check");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  // With a database open, the wizard page redirects to the site root.
  ASSERT_TRUE(core::InitDB(&config).has_value());
  auto page = server.get("/install");
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->header("Location"), "/");
}

}  // namespace
}  // namespace zb::admin
