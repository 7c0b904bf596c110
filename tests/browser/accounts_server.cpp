// A server for the browser test of the account pages: the real handler chain, static files,
// language packs, templates and account routes of the installation in the source tree, on a
// fresh test database (ZB_TEST_MYSQL_* as for every database test). Besides them it serves
//   GET /                 a bare home page with the way in
//   GET /user/dashboard   a stand-in that names the signed-in user (sign-in required)
//   GET /test/captcha?key=K  the code stored for key K, read without consuming it. This hook
//                         exists only in this test program, never in the server itself.
// Usage: zb_browser_accounts_server SOURCE_DIR. It prints "listening PORT" once it accepts
// connections and stops (dropping its database) when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "accounts/captcha.h"
#include "accounts/routes.h"
#include "browser/server_support.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/handler_chain.h"
#include "core/web/session.h"
#include "core/web/static_files.h"
#include "http/server.h"
#include "support/db/installed_project.h"
#include "support/http/input_server.h"
#include "util/fs.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "accounts_server: " << message << std::endl;
  return 1;
}

constexpr const char* kConfig = R"({
  "server": {"host": "127.0.0.1", "port": 0},
  "app": {"name": "Acme Insights"},
  "language": {"default": "en", "enable_switch": true},
  "ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}
})";

void routes(http::Router& r) {
  core::registerStatic(r, core::ProjectRoot());
  r.handle("GET /language/", core::ServeLanguagePackAsset);
  r.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  accounts::RegisterAccountsRoutes(r);
  r.handle("GET /{$}", [](http::Request&, http::Response& w) {
    test::StandInPage(w, "Home", "<a id=\"sign-in\" href=\"/login\">in</a>");
  });
  r.handle("GET /user/dashboard", [](http::Request& q, http::Response& w) {
    auto u = core::requireLogin(w, q);
    if (!u) return;
    // Sign-out posts the form token, as the panel's own button does (the token is hex).
    test::StandInPage(w, "Dashboard",
                      "<p id=\"who\">" + u->Username +
                          "</p><form method=\"post\" action=\"/logout\"><input type=\"hidden\" "
                          "name=\"csrf_token\" value=\"" +
                          core::cookieValue(&q, "zb_csrf") +
                          "\"><button id=\"sign-out\">out</button></form>");
  });
  test::AddCaptchaPeek(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_accounts_server SOURCE_DIR");
  const std::string source = test::SourceDirArg(argv[1]);

  auto project = test::InstalledProject::Create(source, "accounts-server", kConfig);
  if (!project) return die(project.error().message);

  http::Router router;
  routes(router);
  http::Handler chain =
      core::build_handler_chain([&router](http::Request& r, http::Response& w) { router.serve(r, w); });
  if (auto served = test::ServeUntilInputCloses(router, chain); !served)
    return die("serve: " + served.error().message);
  return 0;
}
