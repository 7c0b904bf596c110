// Start-up runs the real binary: configuration path and project root, the fatal lines, install
// mode, and the handler chain in front of the static routes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include "pipeline/event_tables.h"
#include "support/db/schema_db.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace zb::test {
namespace {

struct ChainCase {
  const char* method;
  const char* target;
  int status;
};

// Each reply has its status and the five fixed security headers (no HSTS over plain HTTP).
void expect_chain(uint16_t port, const std::vector<ChainCase>& cases) {
  for (const auto& c : cases) {
    auto r = http_request(port, c.method, c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    for (const char* h : {"X-Content-Type-Options", "Referrer-Policy", "X-Frame-Options",
                          "Content-Security-Policy", "Permissions-Policy"})
      EXPECT_TRUE(r->has_header(h)) << h << " on " << c.target;
    EXPECT_FALSE(r->has_header("Strict-Transport-Security")) << c.target;
  }
}

// A project root with language packs, a style sheet and a configuration on a free port.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    dir.write("language/en/common.json", R"({"lang.pack.label":"English"})");
    dir.write("template/default/public/index.html", "<p>{{.Title}}</p>");
    dir.write("language/en/en.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    dir.write("language/zh-cn/common.json", R"({"lang.pack.label":"简体中文"})");
    dir.write("static/css/app.css", "body{}");
    dir.write("static/img/dot.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'));
    config("127.0.0.1", "1");
  }
  void config(const std::string& db_host, const std::string& db_port,
              const std::string& rel = "config.json") {
    dir.write(rel, R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                       R"(},"database":{"host":")" + db_host + R"(","port":")" + db_port +
                       R"(","user":"nobody","password":"x","database":"none"}})");
  }
  std::unique_ptr<ServerProcess> start(std::vector<std::string> args, const std::string& cwd = "") {
    return std::make_unique<ServerProcess>(ZB_BINARY_PATH, args, cwd.empty() ? dir.str() : cwd);
  }
  std::unique_ptr<ServerProcess> start_serving() {
    auto p = start({dir.str() + "/config.json"});
    EXPECT_TRUE(p->wait_for_log("listening on 127.0.0.1:" + std::to_string(port))) << p->log();
    return p;
  }

  TempDir dir;
  uint16_t port = 0;
};

TEST_F(Startup, FatalLinesEndTheProcessWithStatusOne) {
  {
    auto p = start({dir.str() + "/missing.json"});
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_NE(p->log().find("load config: open " + dir.str() + "/missing.json: No such file"),
              std::string::npos)
        << p->log();
  }
  {
    dir.write("bad.json", "{not json");
    auto p = start({dir.str() + "/bad.json"});
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_NE(p->log().find("load config: config json: "), std::string::npos) << p->log();
  }
  {
    std::filesystem::remove_all(dir.path() / "language/en");
    auto p = start({dir.str() + "/config.json"});
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_NE(p->log().find("i18n: i18n: fallback locale \"en\" not loaded"), std::string::npos) << p->log();
  }
}

// The page templates are parsed before the server listens: a broken page file, or none at all,
// ends the start instead of failing every page later.
TEST_F(Startup, PageTemplatesAreParsedAtStart) {
  struct Case {
    const char* page;  // the page file's text; nullptr: no page file
    const char* line;
  };
  for (const Case& c : {Case{"<p>{{if .Title}}</p>", "templates: "},
                        Case{nullptr, "templates: no templates found under template/default"}}) {
    if (c.page)
      dir.write("template/default/public/index.html", c.page);
    else
      std::filesystem::remove_all(dir.path() / "template");
    auto p = start({dir.str() + "/config.json"});
    EXPECT_EQ(p->wait_exit(), 1) << p->log();
    EXPECT_NE(p->log().find(c.line), std::string::npos) << p->log();
    EXPECT_EQ(p->log().find("listening on"), std::string::npos) << p->log();
  }
}

// An installed server whose database does not answer starts and serves its static files;
// everything that needs the database answers 503 with Retry-After until it can be reached. Bad
// connection parameters still end the start.
TEST_F(Startup, InstalledServerWithoutItsDatabaseAnswersUnavailable) {
  dir.write("cache/install.lock", "x");
  {
    auto p = start_serving();
    EXPECT_NE(p->log().find("db: mysql ping: "), std::string::npos) << p->log();
    EXPECT_NE(p->log().find("serving 503 until the database answers"), std::string::npos) << p->log();
    struct Case {
      const char* method;
      const char* target;
      int status;
      const char* type;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"GET", "/static/css/app.css", 200, "text/css; charset=utf-8"},
             {"GET", "/", 503, "text/plain; charset=utf-8"},
             {"GET", "/user/dashboard", 503, "text/plain; charset=utf-8"},
             {"POST", "/collect", 503, "application/json; charset=utf-8"},
             {"GET", "/api/user/sites", 503, "application/json; charset=utf-8"},
         }) {
      auto r = http_request(port, c.method, c.target, {{"Content-Type", "text/plain"}},
                            c.method == std::string("POST") ? R"({"site_key":"k","events":[{}]})" : "");
      ASSERT_TRUE(r.has_value()) << c.target;
      EXPECT_EQ(r->status, c.status) << c.target;
      EXPECT_EQ(r->header("Content-Type"), c.type) << c.target;
      if (c.status == 503) {
        EXPECT_EQ(r->header("Retry-After"), "5") << c.target;
        EXPECT_EQ(r->body.find("Restart"), std::string::npos) << c.target << ": " << r->body;
      }
    }
    p->send_signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), std::optional<int>(0)) << p->log();
  }
  config("127.0.0.1", "0");
  auto p = start({dir.str() + "/config.json"});
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_NE(p->log().find("db: mysql: invalid port \"0\""), std::string::npos) << p->log();
}

TEST_F(Startup, InstallModeServesWithoutDatabase) {
  auto p = start_serving();
  EXPECT_NE(p->log().find("[boot] db not ready (install mode): mysql ping: "), std::string::npos) << p->log();
  EXPECT_NE(p->log().find("Zembrite "), std::string::npos);
  EXPECT_NE(p->log().find("(ProductCode=zembrite)"), std::string::npos);
}

TEST_F(Startup, ConfigPathAndProjectRoot) {
  // No argument (or blanks): config.json of the working directory, whose directory is the root.
  {
    auto p = start({"   "});
    EXPECT_TRUE(p->wait_for_log("listening on")) << p->log();
  }
  // A relative path below the working directory: the root is that path's directory, so the
  // language packs, page templates and static files are found there and not in the working
  // directory.
  TempDir cwd;
  config("127.0.0.1", "1", "../" + cwd.path().filename().string() + "/conf/site.json");
  for (const char* part : {"language", "template", "static"})
    std::filesystem::rename(dir.path() / part, cwd.path() / "conf" / part);
  auto p = start({"conf/site.json"}, cwd.str());
  EXPECT_TRUE(p->wait_for_log("listening on")) << p->log();
  auto css = http_get(port, "/static/css/app.css");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->status, 200);
}

// The chain in install mode: blocked paths answer before the install gate, which lets only the
// wizard's paths through.
TEST_F(Startup, HandlerChainInInstallMode) {
  auto p = start_serving();
  expect_chain(port, {
                         {"GET", "/docs/index.html", 404},
                         {"GET", "/database", 404},
                         {"GET", "/cached", 404},
                         {"GET", "/language/en", 404},
                         {"GET", "/language/en/a.txt", 404},
                         {"GET", "/language/en/en.svg", 302},
                         {"GET", "/static/", 404},
                         {"GET", "/static/css/", 404},
                         {"POST", "/static/css/app.css", 200},
                         {"GET", "/nothing/here", 302},
                         {"GET", "/static/../x", 301},
                     });
  auto https = http_get(port, "/docs/x", {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_TRUE(https.has_value());
  EXPECT_EQ(https->header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
}

TEST_F(Startup, VersionedStaticCacheHeaders) {
  std::string css = (dir.path() / "static/css/app.css").string();
  struct utimbuf t {
    1700000000, 1700000000
  };
  ASSERT_EQ(utime(css.c_str(), &t), 0);
  auto p = start_serving();
  auto fresh = http_get(port, "/static/css/app.css?v=1700000000");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->header("Cache-Control"), "public, max-age=31536000, immutable");
  for (const char* target : {"/static/css/app.css?v=1", "/static/css/app.css"}) {
    auto stale = http_get(port, target);
    EXPECT_EQ(stale->header("Cache-Control"), "public, max-age=0, must-revalidate") << target;
  }
  auto png = http_get(port, "/static/img/dot.png?v=1700000000");
  EXPECT_EQ(png->status, 200);
  EXPECT_FALSE(png->has_header("Cache-Control"));
  EXPECT_EQ(png->header("Content-Type"), "image/png");
  auto cond = http_get(port, "/static/css/app.css", {{"If-Modified-Since", fresh->header("Last-Modified")}});
  EXPECT_EQ(cond->status, 304);
}

// A reachable database that already holds an administrator makes an install-mode start write the
// marker; an empty users table does not, even with rows in the legacy table.
class StartupWithDatabase : public SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    port = free_port();
    dir.write("language/en/common.json", "{}");
    dir.write("template/default/public/index.html", "<p>{{.Title}}</p>");
    const auto& d = testDb->config();
    dir.write("config.json", R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                                 R"(},"database":{"host":")" + d.host + R"(","port":")" + d.port +
                                 R"(","user":")" + d.user + R"(","password":")" + d.password +
                                 R"(","database":")" + d.database + R"("}})");
  }
  bool marker_after_start() {
    ServerProcess p(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
    EXPECT_TRUE(p.wait_for_log("listening on")) << p.log();
    return std::filesystem::exists(dir.path() / "cache/install.lock");
  }
  TempDir dir;
  uint16_t port = 0;
};

TEST_F(StartupWithDatabase, MarkerFromExistingAdministrator) {
  exec("INSERT INTO zb_admins (username) VALUES ('legacy')");
  exec("INSERT INTO zb_users (username, gid) VALUES ('a', 4), ('b', NULL)");
  EXPECT_FALSE(marker_after_start());
  exec("INSERT INTO zb_users (username, gid) VALUES ('c', 1)");
  EXPECT_TRUE(marker_after_start());
  // The same start ran the installed-only steps: this month's and next month's event tables.
  int64_t now = std::time(nullptr);
  for (int64_t ts : {now, now + 32 * 86400}) {
    auto n = db->GetOnePrepared(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME=?",
        {testDb->name(), pipeline::EventTableForUnix(ts)});
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(db::toInt64(**n), 1) << pipeline::EventTableForUnix(ts);
  }
}

// An installed start seeds the groups and creates the administrator from the configuration.
TEST_F(StartupWithDatabase, InstalledStartSeedsTheAdministrator) {
  auto cfg = util::read_file(dir.path() / "config.json");
  ASSERT_TRUE(cfg.has_value());
  cfg->pop_back();  // the closing brace
  dir.write("config.json", *cfg + R"(,"admin":{"username":"chief","initial_password":"first-secret"}})");
  dir.write("cache/install.lock", "installed\n");
  {
    ServerProcess p(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
    ASSERT_TRUE(p.wait_for_log("listening on")) << p.log();
  }
  auto groups = db->GetOnePrepared("SELECT COUNT(*) FROM zb_groups");
  ASSERT_TRUE(groups && *groups);
  EXPECT_EQ(db::toInt64(**groups), 4);
  auto admin = db->GetRowPrepared("SELECT gid, password FROM zb_users WHERE username='chief'");
  ASSERT_TRUE(admin && *admin);
  EXPECT_EQ(db::toInt64((**admin)["gid"]), 1);
  EXPECT_TRUE(db::toStr((**admin)["password"]).starts_with("$2b$10$"));
}

TEST_F(StartupWithDatabase, LegacyAdministratorsTableWhenUsersTableIsMissing) {
  exec("DROP TABLE zb_users");
  exec("INSERT INTO zb_admins (username) VALUES ('legacy')");
  EXPECT_TRUE(marker_after_start());
  auto marker = util::read_file(dir.path() / "cache/install.lock");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, "Zembrite (zembrite) installed!\n");
}

// A second installed server on the port of a running one: one line and status 1, after the
// background work it had started (store pool, aggregation worker) has ended.
TEST_F(StartupWithDatabase, SecondInstanceThatCannotBindExitsOne) {
  dir.write("cache/install.lock", "x");
  ServerProcess first(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
  ASSERT_TRUE(first.wait_for_log("listening on")) << first.log();
  ServerProcess second(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
  EXPECT_EQ(second.wait_exit(), 1) << second.log();
  EXPECT_NE(second.log().find("server: listen tcp 127.0.0.1:" + std::to_string(port) + ": "),
            std::string::npos)
      << second.log();
  EXPECT_EQ(second.log().find("terminate"), std::string::npos) << second.log();
  EXPECT_EQ(http_get(port, "/nothing/here")->status, 404);  // the first one still serves
}

// Installed: the gate hides the install API and lets everything else through to the router.
TEST_F(StartupWithDatabase, HandlerChainWhenInstalled) {
  dir.write("language/en/en.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  dir.write("cache/install.lock", "x");
  ServerProcess p(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
  ASSERT_TRUE(p.wait_for_log("listening on")) << p.log();
  expect_chain(port, {
                         {"GET", "/docs/index.html", 404},
                         {"GET", "/language/en", 404},
                         {"GET", "/language/xx/x.svg", 403},
                         {"GET", "/language/en/none.svg", 404},
                         {"GET", "/language/en/en.svg", 200},
                         {"GET", "/api/install/check", 404},
                         {"GET", "/nothing/here", 404},
                     });
  auto svg = http_get(port, "/language/en/en.svg");
  EXPECT_EQ(svg->header("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(svg->header("Cache-Control"), "public, max-age=86400");
}

// The collection endpoint and the tracking script's routes, reached by every visitor of every
// tracked site, and the static files answer without a cookie through the whole handler chain,
// even when the request asks for a language or carries a locale cookie the server would rewrite;
// a page a person reads still gets it. The machine answers carry none of the page policies
// (framing, CSP, referrer, permissions), which govern documents, only nosniff.
TEST_F(StartupWithDatabase, MachineEndpointsSetNoCookieAndNoPagePolicies) {
  dir.write("cache/install.lock", "x");
  dir.write("static/css/app.css", "body{}");
  ServerProcess p(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
  ASSERT_TRUE(p.wait_for_log("listening on")) << p.log();
  const HeaderList asks = {{"Cookie", "zb_locale=xx"}, {"Origin", "https://shop.example"}};
  const struct {
    const char* method;
    const char* target;
    std::string body;
  } machine[] = {
      {"GET", "/collect?zb_locale=en", ""},
      {"OPTIONS", "/collect?zb_locale=en", ""},
      {"POST", "/collect?zb_locale=en", R"({"site_key":"sk_none","events":[]})"},
      {"POST", "/collect?zb_locale=en", R"({"site_key":"sk_none","events":[{"type":"pageview"}]})"},
      {"GET", "/zembrite/sdk.js?zb_locale=en", ""},
      {"GET", "/zembrite/sk_none.js?zb_locale=en", ""},
      {"GET", "/sdk/sdk.js?zb_locale=en", ""},
      {"GET", "/static/css/app.css?zb_locale=en", ""},
      {"GET", "/static/css/none.css?zb_locale=en", ""},
  };
  for (const auto& m : machine) {
    auto r = http_request(port, m.method, m.target, asks, m.body);
    ASSERT_TRUE(r.has_value()) << m.target;
    EXPECT_NE(r->status, 0) << m.target;
    EXPECT_TRUE(r->header_values("Set-Cookie").empty())
        << m.method << " " << m.target << ": " << r->header("Set-Cookie");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << m.target;
    const bool machine_path = !std::string_view(m.target).starts_with("/static/");
    for (const char* h :
         {"Referrer-Policy", "X-Frame-Options", "Content-Security-Policy", "Permissions-Policy"})
      EXPECT_EQ(r->has_header(h), !machine_path) << h << " on " << m.method << " " << m.target;
  }
  auto page = http_request(port, "GET", "/login?zb_locale=en", asks);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->header("Set-Cookie").find("zb_locale="), std::string::npos) << page->status;
}

// An installation made before the first migration file existed (its schema without
// zb_oauth_identities, its bookkeeping empty) gains the table at its next start, defined as a
// fresh install defines it; a later start applies nothing again.
TEST_F(StartupWithDatabase, AnOlderInstallationGainsTheMigratedTables) {
  auto fresh = db->GetAllPrepared("SHOW CREATE TABLE zb_oauth_identities");
  ASSERT_TRUE(fresh && fresh->size() == 1) << (fresh ? "no row" : fresh.error().message);
  const std::string definition = db::toStr((*fresh)[0]["Create Table"]);
  exec("DROP TABLE zb_oauth_identities");
  exec(
      "CREATE TABLE zb_schema_migrations (version INT(10) UNSIGNED NOT NULL, name VARCHAR(128) NOT NULL "
      "DEFAULT "
      "'', applied_at INT(10) UNSIGNED NOT NULL DEFAULT 0, PRIMARY KEY (version))");
  dir.write("cache/install.lock", "installed\n");
  std::filesystem::create_directory_symlink(std::filesystem::path(ZB_SOURCE_DIR) / "migrations",
                                            dir.path() / "migrations");
  {
    ServerProcess p(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
    ASSERT_TRUE(p.wait_for_log("listening on")) << p.log();
    EXPECT_NE(p.log().find("[schema] applied 0001_oauth_identities"), std::string::npos) << p.log();
  }
  auto upgraded = db->GetAllPrepared("SHOW CREATE TABLE zb_oauth_identities");
  ASSERT_TRUE(upgraded && upgraded->size() == 1) << (upgraded ? "no row" : upgraded.error().message);
  EXPECT_EQ(db::toStr((*upgraded)[0]["Create Table"]), definition);
  auto recorded = db->GetOnePrepared(
      "SELECT COUNT(*) FROM zb_schema_migrations WHERE version=1 AND name='oauth_identities'");
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(db::toInt64(**recorded), 1);

  ServerProcess again(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
  ASSERT_TRUE(again.wait_for_log("listening on")) << again.log();
  EXPECT_EQ(again.log().find("[schema] applied"), std::string::npos) << again.log();
}

}  // namespace
}  // namespace zb::test
