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
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/handler_chain.h"
#include "core/web/session.h"
#include "core/web/static_files.h"
#include "http/server.h"
#include "support/db/schema_db.h"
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

Result<void> import_schema(const std::string& source, const core::DatabaseConfig& cfg) {
  auto text = util::read_file(source + "/install/database.sql");
  if (!text) return std::unexpected(text.error());
  auto pool = test::OpenPool(cfg);
  if (!pool) return std::unexpected(pool.error());
  for (const auto& stmt : test::schemaStatements(*text))
    if (auto r = pool->ExecText(stmt); !r) return fail_wrap(stmt.substr(0, 40), r.error());
  return {};
}

void routes(http::Router& r) {
  core::registerStatic(r, core::ProjectRoot());
  r.handle("GET /language/", core::ServeLanguagePackAsset);
  r.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  accounts::RegisterAccountsRoutes(r);
  r.handle("GET /{$}", [](http::Request&, http::Response& w) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body = "<!DOCTYPE html><title>Home</title><a id=\"sign-in\" href=\"/login\">in</a>";
  });
  r.handle("GET /user/dashboard", [](http::Request& q, http::Response& w) {
    auto u = core::requireLogin(w, q);
    if (!u) return;
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body = "<!DOCTYPE html><title>Dashboard</title><p id=\"who\">" + u->Username +
             "</p><a id=\"sign-out\" href=\"/logout\">out</a>";
  });
  r.handle("GET /test/captcha", [](http::Request& q, http::Response& w) {
    auto code = accounts::GetCaptchaStore().Get(q.query.get("key"));
    if (!code) return w.not_found();
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = *code;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_accounts_server SOURCE_DIR");
  std::string source = std::filesystem::absolute(argv[1]).lexically_normal().string();
  while (source.size() > 1 && source.back() == '/') source.pop_back();

  auto tmp = std::filesystem::temp_directory_path() / ("zb-accounts-server-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp / "cache");
  std::string config_path = (tmp / "config.json").string();
  if (auto w = util::write_file(config_path, kConfig); !w) return die("write config: " + w.error().message);

  auto test_db = test::TestDatabase::Create();
  if (!test_db) return die("database: " + test_db.error().message);
  if (auto s = import_schema(source, (*test_db)->config()); !s) return die("schema: " + s.error().message);

  // An installed project root: the source tree's templates, static files and packs.
  for (const char* part : {"template", "static", "language"})
    std::filesystem::create_directory_symlink(std::filesystem::path(source) / part, tmp / part);
  if (auto w = util::write_file(tmp / "cache/install.lock", "installed\n"); !w)
    return die("install marker: " + w.error().message);
  core::SetProjectRoot(tmp.string());
  core::set_language_dir((tmp / "language").string());
  if (auto c = core::LoadConfig(config_path); !c) return die("load config: " + c.error().message);
  if (auto r = core::InitLocales(); !r) return die("i18n: " + r.error().message);
  if (auto r = core::ReloadTemplates(); !r) return die("templates: " + r.error().message);
  core::Config dbcfg = (*test_db)->fullConfig();
  if (auto d = core::InitDB(&dbcfg); !d) return die("database: " + d.error().message);

  http::Router router;
  routes(router);
  http::Handler chain =
      core::build_handler_chain([&router](http::Request& r, http::Response& w) { router.serve(r, w); });
  if (auto served = test::ServeUntilInputCloses(router, chain); !served)
    return die("serve: " + served.error().message);
  if (auto c = core::CloseDB(); !c) std::cerr << "accounts_server: close: " << c.error().message << std::endl;
  test_db->reset();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return 0;
}
