// A server for the browser test of single sign-on: the real handler chain, static files,
// language packs, templates and account routes on a fresh test database (ZB_TEST_MYSQL_*), set
// up for the fake identity provider of tests/support, which runs in this process on another
// loopback port and shows a sign-in form of its own. The console administrator ("admin") has
// the provider's identity of the name "boss" linked to the account. Besides the account and
// console routes it serves
//   GET /user/dashboard   a stand-in that names the signed-in user (sign-in required)
//   GET /                 a stand-in home page (where sign-out at the provider returns)
// Usage: zb_browser_oauth_server SOURCE_DIR. It prints "listening PORT PROVIDER_PORT" once both
// accept connections and stops (dropping its database) when its standard input closes.
#include <iostream>

#include "accounts/routes.h"
#include "admin/routes.h"
#include "browser/server_support.h"
#include "core/config.h"
#include "core/web/handler_chain.h"
#include "core/web/session.h"
#include "core/web/static_files.h"
#include "support/db/installed_project.h"
#include "support/http/input_server.h"
#include "support/oauth/fake_provider.h"
#include "support/server_process.h"
#include "util/fs.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "oauth_server: " << message << std::endl;
  return 1;
}

void routes(http::Router& r) {
  core::registerStatic(r, core::ProjectRoot());
  r.handle("GET /language/", core::ServeLanguagePackAsset);
  r.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  accounts::RegisterAccountsRoutes(r);
  admin::RegisterAdminRoutes(r);
  r.handle("GET /{$}", [](http::Request&, http::Response& w) {
    test::StandInPage(w, "Home", "<p id=\"home\">home</p>");
  });
  r.handle("GET /user/dashboard", [](http::Request& q, http::Response& w) {
    auto u = core::requireLogin(w, q);
    if (!u) return;
    test::StandInPage(
        w, "Dashboard",
        "<p id=\"who\">" + u->Username + "</p><a id=\"password\" href=\"/user/password\">password</a>");
  });
}

// The console administrator, who signs in through the provider as "boss".
Result<void> seed_console_administrator(db::Database& d) {
  auto id = d.InsertPrepared(
      "INSERT INTO zb_users (username, email, password, gid, status, created_at) "
      "VALUES ('admin', 'admin@acme.example', '', 1, 1, 1700000000)");
  if (!id) return fail_wrap("administrator", id.error());
  auto linked = d.InsertPrepared(
      "INSERT INTO zb_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, 1700000000)",
      {"acme-sso", test::FakeProvider::identity_of("boss")["sub"].get<std::string>(), *id});
  if (!linked) return fail_wrap("identity", linked.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_oauth_server SOURCE_DIR");
  const std::string source = test::SourceDirArg(argv[1]);

  test::FakeProvider provider;
  provider.set_authorize(test::FakeProvider::Authorize::Page);
  const uint16_t port = test::free_port();
  const std::string config =
      R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
      R"(},"app":{"name":"Acme Insights","site_url":"http://127.0.0.1:)" + std::to_string(port) +
      R"("},"language":{"default":"en","enable_switch":true},)"
      R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"oauth2":)" +
      provider.config_block("http://127.0.0.1:" + std::to_string(port) + "/oauth/callback",
                            R"("provider":"acme-sso","enable_local_login":true,)"
                            R"("enable_local_register":true)") +
      "}";
  auto project = test::InstalledProject::Create(source, "oauth-server", config);
  if (!project) return die(project.error().message);
  if (auto s = seed_console_administrator((*project)->db()); !s) return die("seed: " + s.error().message);

  http::Router router;
  routes(router);
  http::Handler chain =
      core::build_handler_chain([&router](http::Request& r, http::Response& w) { router.serve(r, w); });
  if (auto served = test::ServeUntilInputCloses(router, chain, "127.0.0.1:" + std::to_string(port),
                                                " " + std::to_string(provider.port()));
      !served)
    return die("serve: " + served.error().message);
  return 0;
}
