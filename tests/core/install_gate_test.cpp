// The install gate over a real socket, in the three states a server can be in: not installed,
// installed with its database, installed while this process has none (restart needed).
#include "core/web/install_gate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/brand.h"
#include "core/db_handle.h"
#include "core/install_lock.h"
#include "core/project_root.h"
#include "support/db/test_db.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace zb::core {
namespace {

// The project root is a temporary directory, so the install marker lives under it. The middleware
// sits in front of a handler that answers "next", so a 200 with that body means the request was
// passed through.
class InstallGate : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // If the database fixture failed, nothing else is set up.
    if (HasFatalFailure()) return;
    SetProjectRoot(dir.str());
    server.middleware = InstallCheckMiddleware;
    server.router.handle("/", test::text("next"));
    server.start();
  }
  void TearDown() override {
    // The server stops before the database is closed. The project root is then cleared so that
    // later tests do not see this directory.
    server.stop();
    EXPECT_TRUE(CloseDB());
    SetProjectRoot("");
    DbTest::TearDown();
  }
  // writeInstallLock creates the marker file. An ASSERT in this void helper only leaves the
  // helper, not the calling test.
  void install() { ASSERT_TRUE(writeInstallLock().has_value()); }

  test::TempDir dir;
  test::TestServer server;
};

struct PathCase {
  const char* method;
  const char* target;
  int status;  // 200: passed to the next handler
};

// For every case, a 302 must point Location at /install and any other status must have no Location
// header.
void expect_cases(test::TestServer& server, const std::vector<PathCase>& cases, const char* state) {
  for (const auto& c : cases) {
    auto r = server.request(c.method, c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, c.status) << state << ": " << c.method << " " << c.target;
    std::string where = std::string(state) + ": " + c.target;
    // Bodies are compared only for 200 ("next") and 404. Other statuses leave the body unchecked.
    std::string expected_body = c.status == 200 ? "next" : c.status == 404 ? "404 page not found\n" : "";
    if (!expected_body.empty()) {
      EXPECT_EQ(r->body, expected_body) << where;
    }
    EXPECT_EQ(r->header("Location"), c.status == 302 ? "/install" : "") << where;
  }
}

// Before install, only the install page and API, /static/ and /assets/ trees, favicon, robots,
// sitemap and captcha pass. A query string does not matter. "/install/", "/static" and
// "/favicon.ico/x" are redirected, so these paths match exactly or by prefix with a slash, not as
// loose prefixes.
TEST_F(InstallGate, PathsWhileNotInstalled) {
  expect_cases(server,
               {
                   {"GET", "/", 302},
                   {"GET", "/install", 200},
                   {"POST", "/install", 200},
                   {"GET", "/favicon.ico", 200},
                   {"GET", "/robots.txt", 200},
                   {"GET", "/sitemap.xml", 200},
                   {"GET", "/api/install", 200},
                   {"GET", "/api/install/check", 200},
                   {"POST", "/api/install/finish", 200},
                   {"GET", "/api/installer", 200},
                   {"GET", "/static/css/app.css", 200},
                   {"GET", "/assets/js/x.js", 200},
                   {"GET", "/api/captcha", 200},
                   {"GET", "/api/captcha?x=1", 200},
                   {"GET", "/install/", 302},
                   {"GET", "/install/index.html", 302},
                   {"GET", "/language/en/en.svg", 302},
                   {"GET", "/static", 302},
                   {"GET", "/favicon.ico/x", 302},
                   {"GET", "/user/dashboard", 302},
                   {"POST", "/api/user/sites", 302},
                   {"GET", "/login", 302},
               },
               "not installed");
}

TEST_F(InstallGate, PathsWhenInstalled) {
  install();
  // With the marker written and a database open, the gate treats the server as installed. Without
  // InitDB it would take the restart branch.
  ASSERT_TRUE(InitDB(&config).has_value());
  // Once installed, the install API answers 404, while the /install page and every other path
  // reach the next handler.
  expect_cases(server,
               {
                   {"GET", "/api/install/check", 404},
                   {"POST", "/api/install", 404},
                   {"POST", "/api/install/finish", 404},
                   {"GET", "/api/installer", 404},
                   {"GET", "/install", 200},
                   {"GET", "/", 200},
                   {"GET", "/user/dashboard", 200},
                   {"POST", "/api/user/sites", 200},
                   {"GET", "/language/en/en.svg", 200},
               },
               "installed");
}

TEST_F(InstallGate, RestartNeededWithoutDatabase) {
  install();
  ASSERT_FALSE(GetDB());
  // The marker exists but this process opened no database, which is the restart-needed state.
  ASSERT_TRUE(NeedsPostInstallRestart());

  auto api = server.request("POST", "/api/user/sites");
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(api->header("Content-Type"), "application/json; charset=utf-8");
  // An API path gets a JSON 503 whose body is exactly kInstallRestartReply, a reply pinned at 81
  // bytes.
  EXPECT_EQ(api->body, kInstallRestartReply);
  EXPECT_EQ(api->body.size(), 81u);

  // The install API keeps answering 404 in this state.
  expect_cases(server, {{"GET", "/api/install/check", 404}}, "restart needed");

  // Pages get an HTML 503 that is not cached. The language comes from the zb_install_lang cookie,
  // and en-US folds to the en folder and lang="en".
  auto english = server.get("/user/dashboard", {{"Cookie", "zb_install_lang=en-US"}});
  ASSERT_TRUE(english.has_value());
  EXPECT_EQ(english->status, 503);
  EXPECT_EQ(english->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(english->header("Cache-Control"), "no-store");
  EXPECT_NE(english->body.find("<html lang=\"en\">"), std::string::npos) << english->body;
  EXPECT_NE(english->body.find("<title>Restart Required</title>"), std::string::npos);
  EXPECT_NE(english->body.find("load only after restart).<br><br>Please stop"), std::string::npos);
  EXPECT_NE(english->body.find("<button type=\"button\" onclick=\"location.reload()\">Got it</button>"),
            std::string::npos);

  // The lang cookie value zh_CN selects the zh-cn text, with lang="zh-CN" in the HTML.
  auto chinese = server.get("/install", {{"Cookie", "lang=zh_CN"}});
  ASSERT_TRUE(chinese.has_value());
  EXPECT_EQ(chinese->status, 503);
  EXPECT_NE(chinese->body.find("<html lang=\"zh-CN\">"), std::string::npos) << chinese->body;
  EXPECT_NE(chinese->body.find("需要重启服务"), std::string::npos);
  EXPECT_NE(chinese->body.find("我知道了"), std::string::npos);

  // Without a cookie: the brand's default locale.
  auto fallback = server.get("/user/dashboard");
  ASSERT_TRUE(fallback.has_value());
  // With no cookie the page follows the brand's default locale, so English text is expected only
  // when that default maps to the en folder.
  bool english_default = InstallLangFolder(GetDefaultLocale()) == "en";
  EXPECT_EQ(fallback->body.find("Restart Required") != std::string::npos, english_default);
}

TEST_F(InstallGate, DirectoryNamedLikeTheMarkerIsNotInstalled) {
  // A directory at the marker path is not taken as an install.
  std::filesystem::create_directories(dir.path() / "cache/install.lock");
  EXPECT_FALSE(IsInstalled());
  expect_cases(server, {{"GET", "/", 302}, {"GET", "/api/install/check", 200}}, "marker directory");
  std::filesystem::remove(dir.path() / "cache/install.lock");
  install();
  auto marker = util::read_file(dir.path() / "cache/install.lock");
  ASSERT_TRUE(marker.has_value());
  // The marker file holds the product name, then the product code in parentheses, then "
  // installed!" and a newline.
  EXPECT_EQ(*marker, GetProductName() + " (" + GetProductCode() + ") installed!\n");
  // The gate sees the marker at once: no caching between requests.
  expect_cases(server, {{"GET", "/api/install/check", 404}}, "marker written");
}

TEST(InstallLangFolderAndPrompt, Tags) {
  struct {
    const char* tag;
    const char* folder;
  } cases[] = {
      {" ZH ", "zh-cn"}, {"zh_cn", "zh-cn"}, {"zh-Hans", "zh-cn"}, {"zh-cn", "zh-cn"}, {"en-GB", "en"},
      {"en-us", "en"},   {"EN_US", "en"},    {"en_gb", "en_gb"},   {"fr", "fr"},       {"  ", ""},
  };
  // Tags are trimmed and case-folded, and zh variants map to zh-cn. en-GB and EN_US map to en, but
  // en_gb stays as given, and a blank tag gives "".
  for (const auto& c : cases) EXPECT_EQ(InstallLangFolder(c.tag), c.folder) << c.tag;

  http::Request r;
  // A blank zb_install_lang is skipped, so lang=en-GB decides.
  r.headers.add("Cookie", "zb_install_lang=  ; lang=en-GB");
  EXPECT_EQ(resolveRestartPromptLang(r), "en");
  http::Request both;
  // When both cookies are set, zb_install_lang wins whatever its place in the header.
  both.headers.add("Cookie", "lang=en; zb_install_lang=ZH");
  EXPECT_EQ(resolveRestartPromptLang(both), "zh-cn");
}

}  // namespace
}  // namespace zb::core
