// A server for the browser check of the console: the real handler chain, static files, language
// packs, templates, account routes (the console signs in through /login) and console routes of
// the installation in the source tree (with the site-pages editor), on a fresh test database
// (ZB_TEST_MYSQL_*) holding:
//   user 1 "admin" (the console administrator, password "console-secret") and five more accounts:
//     user 3 in the administrators' group without being the console administrator, one disabled;
//     sites of three of them, one deleted; forgotten-password requests of users 3 and 6;
//   the event tables of January and February 2024 with a few events, and this month's table
//     with events of the last hours; one schema migration, applied.
// The working directory is the temporary project root, so the settings save writes its own
// config.json there. GET /test/captcha?key=K names the code stored for key K without consuming
// it; this hook exists only in this test program.
// The update hub is a stand-in on a second loopback port: one notice whose texts hold markup,
// and version 99.0.0 as the newest. GET /test/hub-down makes it answer 500 from then on.
// Usage: zb_browser_console_server SOURCE_DIR. It prints "listening PORT" once it accepts
// connections and stops (dropping its database) when its standard input closes.
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "accounts/captcha.h"
#include "accounts/password.h"
#include "accounts/routes.h"
#include "admin/hub/hub_detail.h"
#include "admin/routes.h"
#include "browser/server_support.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/schema_migrations.h"
#include "core/web/handler_chain.h"
#include "core/web/static_files.h"
#include "http/server.h"
#include "pipeline/event_insert.h"
#include "pipeline/event_tables.h"
#include "public/handlers.h"
#include "support/db/installed_project.h"
#include "support/http/input_server.h"
#include "util/fs.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "console_server: " << message << std::endl;
  return 1;
}

constexpr const char* kConfig = R"({
  "server": {"host": "127.0.0.1", "port": 0},
  "app": {"name": "Acme Insights", "keywords": "analytics, shop", "description": "Visitor numbers of the Acme shops."},
  "admin": {"username": "admin"},
  "language": {"default": "en", "enable_switch": true},
  "ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}
})";

Result<void> seed(db::Database& d) {
  auto hash = accounts::hash_password("console-secret");
  if (!hash) return std::unexpected(hash.error());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct User {
    const char* name;
    int gid, status, max_sites;
    int64_t max_events, created_days_ago, login_days_ago;
  };
  const User users[] = {
      {"admin", 1, 1, 100, 0, 120, 0},      {"mei.lin", 4, 1, 3, 100000, 90, 1},
      {"j.okafor", 1, 1, 5, 500000, 60, 3}, {"priya_s", 8, 1, 3, 100000, 30, 10},
      {"tomasz.w", 4, 0, 3, 100000, 20, 0}, {"elena.r", 4, 1, 2, 50000, 2, 2},
  };
  // Ids written out (the sites below and the check name them): a Galera cluster hands out
  // auto-increment values in steps of its size.
  int64_t next_id = 1;
  for (const auto& u : users) {
    auto id = d.InsertPrepared(
        "INSERT INTO zb_users (id, username, email, password, gid, status, max_sites, max_events_month, "
        "created_at, last_login_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {next_id++, u.name, std::string(u.name) + "@acme.example", *hash, u.gid, u.status, u.max_sites,
         u.max_events, now - u.created_days_ago * 86400,
         u.login_days_ago ? now - u.login_days_ago * 86400 : int64_t{0}});
    if (!id) return fail_wrap(u.name, id.error());
  }
  // Forgotten-password requests of j.okafor and elena.r, as the form records them.
  for (int64_t who : {3, 6}) {
    auto asked = d.InsertPrepared(
        "INSERT INTO zb_audit_logs (admin_id, user_id, action, target_type, target_id, detail, created_at) "
        "VALUES (0, ?, 'user.forgot_request', 'user', ?, ?, ?)",
        {who, who, std::string(users[who - 1].name) + "@acme.example", now - 3600});
    if (!asked) return fail_wrap("forgot request", asked.error());
  }
  auto sites = d.raw_pool().exec_text(
      "INSERT INTO zb_sites (id, user_id, site_key, name, domain, collect_enabled, created_at, deleted_at) "
      "VALUES "
      "(1, 2, 'sk_shop_main_0001', 'Acme Shop', 'shop.acme.example', 1, 1704100000, NULL),"
      "(2, 2, 'sk_docs_0002', 'Acme Docs & Help', 'docs.acme.example', 1, 1705100000, 0),"
      "(3, 3, 'sk_blog_0003', 'Okafor Blog', 'blog.okafor.example', 0, 1706100000, NULL),"
      "(4, 4, 'sk_old_0004', 'Old Site', 'old.example', 1, 1700000000, 1706000000),"
      "(5, 6, 'sk_elena_0005', 'Elena Portfolio', 'elena.example', 1, 1707100000, NULL)");
  if (!sites) return fail_wrap("sites", sites.error());
  for (const std::string& t :
       {std::string("zb_events_202401"), std::string("zb_events_202402"), pipeline::EventTableForUnix(0)})
    if (auto e = pipeline::EnsureEventTable(d, t); !e) return e;
  for (int i = 0; i < 40; ++i) {
    pipeline::EventRow e;
    e.site_id = 1 + i % 2;
    e.event_type = "pageview";
    e.path = "/p" + std::to_string(i % 7);
    e.ts = i < 15 ? 1704200000 + i * 3600 : (i < 25 ? 1707000000 + i * 3600 : now - (i - 25) * 600);
    if (auto r = pipeline::InsertEvent(d, e); !r) return fail_wrap("event", r.error());
  }
  std::error_code ec;
  std::filesystem::create_directory("migrations", ec);
  if (auto w = util::write_file("migrations/0001_base.mysql.sql", "SELECT 1"); !w) return w;
  auto files = core::ListSchemaMigrations();
  if (!files) return std::unexpected(files.error());
  return core::StampSchemaMigrations(*files);
}

std::atomic<bool> hub_down{false};

void hub_reply(http::Response& w, std::string body) {
  w.status = hub_down ? 500 : 200;
  w.headers.set("Content-Type", "application/json");
  w.body = hub_down ? "{}" : std::move(body);
}

void hub_routes(http::Router& r) {
  r.handle("GET /api/v1/notices", [](http::Request&, http::Response& w) {
    hub_reply(
        w,
        R"({"success":true,"data":[{"title":"<img src=x onerror=\"window.hubPwned=1\">Maintenance",)"
        R"("content":"Read <b>this</b> first","url":"javascript:window.hubPwned=2","date":"2026-01-02"}]})");
  });
  r.handle("GET /api/v1/version", [](http::Request&, http::Response& w) {
    hub_reply(w, R"({"success":true,"data":{"current":"1.0.0","has_update":true,"latest":"99.0.0"}})");
  });
}

void routes(http::Router& r) {
  core::registerStatic(r, core::ProjectRoot());
  r.handle("GET /language/", core::ServeLanguagePackAsset);
  r.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  accounts::RegisterAccountsRoutes(r);
  admin::RegisterAdminRoutes(r);
  r.handle("GET /admin/site-pages", pub::HandleAdminSitePages);
  r.handle("GET /{$}",
           [](http::Request&, http::Response& w) { test::StandInPage(w, "Home", "<p>home</p>"); });
  r.handle("GET /user/dashboard", [](http::Request&, http::Response& w) {
    test::StandInPage(w, "Dashboard", "<p id=\"panel\">panel</p>");
  });
  r.handle("GET /test/hub-down", [](http::Request&, http::Response& w) {
    hub_down = true;
    w.status = 204;
  });
  test::AddCaptchaPeek(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_console_server SOURCE_DIR");
  const std::string source = test::SourceDirArg(argv[1]);

  auto project = test::InstalledProjectAsWorkingDir(source, "console-server", kConfig);
  if (!project) return die(project.error().message);
  if (auto s = seed((*project)->db()); !s) return die("seed: " + s.error().message);

  http::Router hub_router;
  hub_routes(hub_router);
  http::ServerOptions hub_options;
  hub_options.address = "127.0.0.1:0";
  hub_options.io_threads = 1;
  hub_options.worker_threads = 2;
  http::Server hub(
      hub_options, [&hub_router](http::Request& r, http::Response& w) { hub_router.serve(r, w); },
      [&hub_router](std::string_view m, std::string_view p) { return hub_router.options_for(m, p); });
  if (auto l = hub.listen(); !l) return die("hub: " + l.error().message);
  std::thread hub_thread([&hub] { (void)hub.run(); });
  admin::hub::detail::set_hub_base_for_tests("http://127.0.0.1:" + std::to_string(hub.port()));

  http::Router router;
  routes(router);
  http::Handler chain =
      core::build_handler_chain([&router](http::Request& r, http::Response& w) { router.serve(r, w); });
  auto served = test::ServeUntilInputCloses(router, chain);
  hub.stop();
  hub_thread.join();
  if (!served) return die("serve: " + served.error().message);
  return 0;
}
