// A server for the browser test of the public site: the real handler chain, static files,
// language packs, templates and public-site routes (home, information and custom pages, the
// site-pages editor, branding) and the console's routes of the installation in the source tree, on a fresh
// test database (ZB_TEST_MYSQL_* as for every database test), with the project root as working directory.
// Besides them it serves
//   GET /login, /register   stand-ins of the account pages (the home page links to them)
//   GET /test/admin         signs the browser in as the console administrator and goes to the
//                           editor. This hook exists only in this test program.
//   GET /test/pwn.js?id=N   a script that calls pwn(N): what a hostile fragment would load
// Usage: zb_browser_public_server SOURCE_DIR. It prints "listening PORT" once it accepts
// connections and stops (dropping its database) when its standard input closes.
#include <unistd.h>

#include <iostream>

#include "admin/routes.h"
#include "browser/server_support.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/project_root.h"
#include "core/web/handler_chain.h"
#include "core/web/session.h"
#include "core/web/static_files.h"
#include "public/routes.h"
#include "support/db/installed_project.h"
#include "support/http/input_server.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "public_server: " << message << std::endl;
  return 1;
}

constexpr const char* kConfig = R"({
  "server": {"host": "127.0.0.1", "port": 0},
  "app": {"name": "Acme Insights", "site_url": "https://stats.acme.test"},
  "admin": {"username": "admin"},
  "language": {"default": "en", "enable_switch": true},
  "ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}
})";

void stand_in(http::Response& w, const std::string& title) {
  test::StandInPage(w, title, "<h1 id=\"stand-in\">" + title + "</h1>");
}

void routes(http::Router& r, int64_t admin_id) {
  core::registerStatic(r, core::ProjectRoot());
  r.handle("GET /language/", core::ServeLanguagePackAsset);
  pub::RegisterPublicRoutes(r);
  admin::RegisterAdminRoutes(r);  // the console's settings page holds the logo and favicon
  r.handle("GET /login", [](http::Request&, http::Response& w) { stand_in(w, "Sign in"); });
  r.handle("GET /register", [](http::Request&, http::Response& w) { stand_in(w, "Register"); });
  // What hostile fragments call when they run: a script that reports its id to the page's
  // pwn(), and a page that a redirect lands on. The id is a number.
  r.handle("GET /test/pwn.js", [](http::Request& q, http::Response& w) {
    const std::string id = q.query.get("id");
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return w.not_found();
    w.headers.set("Content-Type", "text/javascript; charset=utf-8");
    w.body = "pwn(" + id + ");\n";
  });
  r.handle("GET /test/admin", [admin_id](http::Request& q, http::Response& w) {
    auto token = core::touchUserLoginToken(admin_id);
    if (!token) return w.not_found();
    core::SetUserSession(w, q, admin_id, "admin", *token);
    w.redirect(q, "/admin/site-pages", 302);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_public_server SOURCE_DIR");
  const std::string source = test::SourceDirArg(argv[1]);

  auto project = test::InstalledProject::Create(source, "public-server", kConfig);
  if (!project) return die(project.error().message);
  if (::chdir((*project)->root().c_str()) != 0) return die("chdir to the project root");
  pub::LoadPublicSettings();
  auto admin = (*project)->db().InsertPrepared(
      "INSERT INTO zb_users (username, email, gid, status, created_at) VALUES (?, ?, 1, 1, ?)",
      {std::string("admin"), std::string("admin@acme.test"), int64_t{1700000000}});
  if (!admin) return die("administrator: " + admin.error().message);

  http::Router router;
  routes(router, *admin);
  http::Handler chain =
      core::build_handler_chain([&router](http::Request& r, http::Response& w) { router.serve(r, w); });
  if (auto served = test::ServeUntilInputCloses(router, chain); !served)
    return die("serve: " + served.error().message);
  return 0;
}
