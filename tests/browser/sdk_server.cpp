// Servers for the browser check of the sites page and the tracking script: a fresh test database
// with the base schema, a signed-in owner (user 1) with four sites, and two loopback origins.
//   The analytics origin: the real sites routes (sites page, forms, API, site switch), static
//   files and script routes (/zembrite/{file}, /sdk/{file}), and a stand-in for the collection
//   endpoint that records every batch it gets (POST /collect) and answers 403 for the key
//   "sk_stop", 429 for the first batch of "sk_busy" and 503 for the first of "sk_down"; GET
//   /test/batches gives the records as JSON.
//   The site origin: GET /external (a page of another host linking to the site), GET
//   /page/{name} (a tall page with the snippet of "sk_track"), GET /k/{key} (the same page with
//   another site's snippet), GET /csp/meta and /csp/header (the page of "sk_track" under a
//   strict Content-Security-Policy that allows the analytics host, in a meta tag or as a
//   header).
// Usage: zb_browser_sdk_server SOURCE_DIR (ZB_TEST_MYSQL_* name the database server). It prints
// "listening ANALYTICS_PORT SITE_PORT USER_ID LOGIN_TOKEN" and stops when its standard input
// closes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/middleware.h"
#include "core/web/session.h"
#include "core/web/static_files.h"
#include "db/database.h"
#include "http/server.h"
#include "pipeline/routes.h"
#include "pipeline/tracker/sdk.h"
#include "sites/routes.h"
#include "support/db/schema_db.h"
#include "support/db/test_db.h"
#include "util/fs.h"
#include "util/json.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "sdk_server: " << message << std::endl;
  return 1;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Recorder {
 public:
  void collect(http::Request& r, http::Response& w) {
    std::string origin = r.headers.get("Origin");
    w.headers.set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    if (!origin.empty()) w.headers.set("Vary", "Origin");
    w.headers.set("Access-Control-Allow-Methods", "POST, OPTIONS");
    w.headers.set("Access-Control-Allow-Headers", "Content-Type");
    std::lock_guard lock(mu_);
    if (r.method == "OPTIONS") {
      ++preflights_;
      w.status = 204;
      return;
    }
    auto body = util::json_parse(r.body);
    Json rec = Json::object();
    rec["at_ms"] = now_ms();
    rec["content_type"] = r.headers.get("Content-Type");
    rec["origin"] = origin;
    rec["fetch_mode"] = r.headers.get("Sec-Fetch-Mode");
    rec["bytes"] = r.body.size();
    rec["body"] = body ? *body : Json(r.body);
    std::string key =
        body && body->is_object() && body->contains("site_key") && (*body)["site_key"].is_string()
            ? (*body)["site_key"].get<std::string>()
            : "";
    int status = 200;
    if (key == "sk_stop") status = 403;
    if (key == "sk_busy" && busy_seen_++ == 0) status = 429;
    if (key == "sk_down" && down_seen_++ == 0) status = 503;
    rec["status"] = status;
    batches_.push_back(std::move(rec));
    w.status = status;
    w.headers.set("Content-Type", "application/json; charset=utf-8");
    size_t n = body && body->is_object() && (*body)["events"].is_array() ? (*body)["events"].size() : 0;
    w.body = status == 200
                 ? "{\"success\":true,\"data\":{\"accepted\":" + std::to_string(n) + "},\"message\":\"ok\"}\n"
                 : "{\"success\":false,\"error_code\":" + std::to_string(status) + ",\"message\":\"no\"}\n";
  }

  void list(http::Request&, http::Response& w) {
    std::lock_guard lock(mu_);
    Json out = Json::object();
    out["preflights"] = preflights_;
    out["batches"] = batches_;
    w.headers.set("Content-Type", "application/json; charset=utf-8");
    w.body = util::json_encode(out);
  }

 private:
  std::mutex mu_;
  Json batches_ = Json::array();
  int preflights_ = 0;
  int busy_seen_ = 0;
  int down_seen_ = 0;
};

// head: more of the page's head (a policy in a meta tag); the page's own inline script carries
// the nonce kPageNonce, which a policy may allow.
constexpr const char* kPageNonce = "page-n0nce";

std::string host_page(const std::string& analytics_base, const std::string& key,
                      const std::string& head = "") {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">" + head +
         "<title>Shop</title></head>\n"
         "<body style=\"margin:0;font:16px sans-serif\">\n"
         "<script nonce=\"" +
         std::string(kPageNonce) +
         "\">window.__errors = []; window.addEventListener('error', function (e) { "
         "window.__errors.push(String(e.message)); });</script>\n"
         "<header style=\"height:160px;padding:20px\">\n"
         "<button id=\"buy\" class=\"btn primary\" style=\"width:200px;height:40px\">Buy  now</button>\n"
         "<a id=\"next\" href=\"/page/three\">Next page</a>\n"
         "<input id=\"q\" type=\"text\" name=\"q\" value=\"secret-value\" aria-label=\"Search\">\n"
         "<input id=\"pw\" type=\"password\" name=\"pw\" value=\"hunter2\">\n"
         "<div class=\"cards\"><span class=\"card\">One</span><span class=\"card\">Two</span></div>\n"
         "</header>\n"
         "<div style=\"height:4000px;background:#eee\"></div>\n<footer>end</footer>\n" +
         pipeline::BuildSDKEmbedCode(analytics_base, key) + "\n</body></html>\n";
}

http::Handler html(std::string body) {
  return [body = std::move(body)](http::Request&, http::Response& w) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body = body;
  };
}

struct Running {
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

Result<Running> serve(http::Router& router, http::Handler root) {
  http::ServerOptions opt;
  opt.address = "127.0.0.1:0";
  opt.io_threads = 2;
  opt.worker_threads = 4;
  Running run;
  run.server = std::make_unique<http::Server>(
      opt, std::move(root),
      [&router](std::string_view m, std::string_view p) { return router.options_for(m, p); });
  if (auto l = run.server->listen(); !l) return std::unexpected(l.error());
  run.thread = std::thread([s = run.server.get()] { (void)s->run(); });
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_sdk_server SOURCE_DIR");
  std::string source = std::filesystem::absolute(argv[1]).lexically_normal().string();
  while (source.size() > 1 && source.back() == '/') source.pop_back();

  auto tdb = test::TestDatabase::Create();
  if (!tdb) return die("test database: " + tdb.error().message);
  core::Config cfg = (*tdb)->fullConfig();
  cfg.language.enable_switch = true;  // the sites page is also checked in Chinese
  auto tmp = std::filesystem::temp_directory_path() / ("zb-sdk-server-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  std::string config_path = (tmp / "config.json").string();
  std::string config_text = core::encode_config(cfg);
  if (auto w = util::write_file(config_path, config_text); !w)
    return die("write config: " + w.error().message);
  if (auto c = core::LoadConfig(config_path); !c) return die("load config: " + c.error().message);
  core::SetProjectRoot(source);
  core::set_language_dir(source + "/language");
  if (auto r = core::InitLocales(); !r) return die("i18n: " + r.error().message);
  if (auto r = core::ReloadTemplates(); !r) return die("templates: " + r.error().message);
  auto db = core::InitDB(core::GetConfig().get());
  if (!db) return die("db: " + db.error().message);
  auto schema = util::read_file(source + "/install/database.sql");
  if (!schema) return die("schema: " + schema.error().message);
  for (const auto& stmt : test::schemaStatements(*schema))
    if (auto e = (*db)->raw_pool().exec_text(stmt); !e) return die("schema: " + e.error().message);
  for (
      const char* stmt : {
          "INSERT INTO zb_users (id, username, max_sites) VALUES (1, 'owner', 10)",
          "INSERT INTO zb_sites (user_id, site_key, name, domain) VALUES (1, 'sk_track', 'Shop', "
          "'127.0.0.1')",
          "INSERT INTO zb_sites (user_id, site_key, name, domain) VALUES (1, 'sk_stop', 'Stop', '127.0.0.1')",
          "INSERT INTO zb_sites (user_id, site_key, name, domain) VALUES (1, 'sk_busy', 'Busy', '127.0.0.1')",
          "INSERT INTO zb_sites (user_id, site_key, name, domain) VALUES (1, 'sk_down', 'Down', '127.0.0.1')",
      })
    if (auto e = (*db)->raw_pool().exec_text(stmt); !e) return die("fixture: " + e.error().message);

  auto token = core::touchUserLoginToken(1);
  if (!token) return die("login token: " + token.error().message);

  Recorder recorder;
  http::Router analytics;
  core::registerStatic(analytics, source);
  analytics.handle("GET /language/", core::ServeLanguagePackAsset);  // the language menu's flags
  sites::RegisterSitesRoutes(analytics);
  pipeline::RegisterSDKRoutes(analytics);
  analytics.handle("POST /collect", [&](http::Request& q, http::Response& w) { recorder.collect(q, w); });
  analytics.handle("OPTIONS /collect", [&](http::Request& q, http::Response& w) { recorder.collect(q, w); });
  analytics.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  analytics.handle("GET /test/batches", [&](http::Request& q, http::Response& w) { recorder.list(q, w); });
  auto a = serve(analytics, core::SecurityHeaders(core::BlockSensitivePaths(core::localeMiddleware(
                                [&](http::Request& q, http::Response& w) { analytics.serve(q, w); }))));
  if (!a) return die("listen: " + a.error().message);
  std::string base = "http://127.0.0.1:" + std::to_string(a->server->port());

  http::Router site;
  std::string page = host_page(base, "sk_track");
  site.handle("GET /page/{name}", html(page));
  site.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  site.handle("GET /k/{key}", [base](http::Request& q, http::Response& w) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body = host_page(base, q.path_value("key"));
  });
  // Pages of a strict site: a Content-Security-Policy that allows its own inline script (by nonce)
  // and the analytics host for scripts and connections, nothing else; in a meta tag, or as the
  // page's header.
  const std::string policy =
      "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; script-src 'nonce-" +
      std::string(kPageNonce) + "' " + base + "; connect-src " + base;
  site.handle("GET /csp/meta", [base, policy](http::Request&, http::Response& w) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body = host_page(base, "sk_track",
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">");
  });
  site.handle("GET /csp/header", [base, policy](http::Request&, http::Response& w) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.headers.set("Content-Security-Policy", policy);
    w.body = host_page(base, "sk_track");
  });
  // Another host's page (reached as localhost) whose link leads to the site with campaign values.
  site.handle("GET /external", [](http::Request& q, http::Response& w) {
    std::string port = q.host.substr(q.host.rfind(':') + 1);
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body = "<!doctype html><title>News</title><a id=\"go\" href=\"http://127.0.0.1:" + port +
             "/page/one?utm_source=news&amp;utm_medium=email\">Read</a>";
  });
  auto s = serve(site, [&](http::Request& q, http::Response& w) { site.serve(q, w); });
  if (!s) return die("listen: " + s.error().message);
  std::cout << "listening " << a->server->port() << " " << s->server->port() << " 1 " << *token << std::endl;

  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  s->server->stop();
  a->server->stop();
  s->thread.join();
  a->thread.join();
  (void)core::CloseDB();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return 0;
}
