// Server for the browser check of the whole intake: a fresh test database with the base schema,
// an owner with the site "sk_e2e" (domain localhost, heat sample rate 1, the goal "signup" and a
// two-step funnel), and one loopback server reached under two origins:
//   http://localhost:PORT/e2e/{name}  a tall page with the site's snippet (the site's origin);
//   http://localhost:PORT/e2e/tt/{mode} the same page with the snippet in its head, under a
//                                     policy that requires Trusted Types: "header" (with
//                                     'strict-dynamic', the snippet carrying the page's nonce) and
//                                     "meta" allow the loader's policy "zembrite"; "refused" allows
//                                     only another name; "default" allows only the page's own
//                                     default policy, which passes the analytics origin's scripts;
//   http://127.0.0.1:PORT             the script routes and the real collection endpoint with its
//                                     store pool (the analytics origin); GET /test/pass waits
//                                     until every accepted batch is stored, runs one aggregation
//                                     pass and answers the site's rows of every table the intake
//                                     and the pass write; the owner's report pages (/user/...)
//                                     for the login token it prints.
// Usage: zb_browser_collect_server SOURCE_DIR (ZB_TEST_MYSQL_* name the database server). It
// prints "listening PORT TOKEN" (the owner's login token) and stops when its standard input closes.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/middleware.h"
#include "core/web/session.h"
#include "core/web/static_files.h"
#include "db/convert.h"
#include "http/router.h"
#include "pipeline/event_tables.h"
#include "pipeline/intake/store_pool.h"
#include "pipeline/local_time.h"
#include "pipeline/rollup/aggregator.h"
#include "pipeline/routes.h"
#include "pipeline/sessions.h"
#include "pipeline/tracker/sdk.h"
#include "reports/routes.h"
#include "support/db/schema_db.h"
#include "support/db/test_db.h"
#include "support/http/input_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/json.h"

namespace {

using namespace zb;

constexpr int64_t kSite = 4;

int die(const std::string& message) {
  std::cerr << "collect_server: " << message << std::endl;
  return 1;
}

constexpr const char* kFixture[] = {
    "INSERT INTO zb_users (id, username, status) VALUES (1, 'owner', 1)",
    "INSERT INTO zb_sites (id, user_id, site_key, name, domain, heat_sample_rate) VALUES (4, 1, 'sk_e2e', "
    "'Shop', 'localhost', 1)",
    "INSERT INTO zb_goals (id, site_id, name, match_type, match_value) VALUES (1, 4, 'Signup', 'event', "
    "'signup')",
    "INSERT INTO zb_funnels (id, site_id, name, steps_json) VALUES (1, 4, 'Buy', "
    "'[{\"type\":\"url_prefix\",\"value\":\"/e2e/\"},{\"type\":\"event\",\"value\":\"signup\"}]')",
};

// A tall page with a button, two small cards and a password field, and the site's snippet at the
// end of its body; or, given a head (a policy, the page's own script), the snippet in the head after
// it, carrying the nonce when one is given.
std::string host_page(const std::string& analytics_base,
                      const std::optional<std::string>& head = std::nullopt, const std::string& nonce = "") {
  std::string snippet = pipeline::BuildSDKEmbedCode(analytics_base, "sk_e2e");
  if (!nonce.empty()) snippet.insert(std::string_view("<script").size(), " nonce=\"" + nonce + "\"");
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">" + head.value_or("") +
         (head ? snippet : "") +
         "<title>Shop</title></head>\n"
         "<body style=\"margin:0;font:16px sans-serif\">\n"
         "<header style=\"height:160px;padding:20px\">\n"
         "<button id=\"buy\" class=\"btn primary\" style=\"width:200px;height:40px\">Buy  now</button>\n"
         "<input id=\"pw\" type=\"password\" name=\"pw\" value=\"hunter2\">\n"
         "<div class=\"cards\"><span class=\"card\">One</span><span class=\"card\">Two</span></div>\n"
         "</header>\n"
         "<div style=\"height:4000px;background:#eee\"></div>\n<footer>end</footer>\n" +
         (head ? "" : snippet + "\n") + "</body></html>\n";
}

// The pages of a site that requires Trusted Types for scripts (see the top of the file); a mode
// of none: 404.
void trusted_types_page(http::Request& q, http::Response& w) {
  const std::string analytics = "http://127.0.0.1:" + q.host.substr(q.host.rfind(':') + 1);
  const std::string mode = q.path_value("mode");
  constexpr std::string_view kRequire = "require-trusted-types-for 'script'; ";
  constexpr const char* kNonce = "tt-n0nce";
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  if (mode == "header") {
    w.headers.set("Content-Security-Policy", "script-src 'nonce-" + std::string(kNonce) +
                                                 "' 'strict-dynamic'; " + std::string(kRequire) +
                                                 "trusted-types zembrite");
    w.body = host_page(analytics, "", kNonce);
  } else if (mode == "meta") {
    w.body = host_page(analytics, "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                      std::string(kRequire) + "trusted-types zembrite\">");
  } else if (mode == "refused") {
    w.headers.set("Content-Security-Policy", std::string(kRequire) + "trusted-types other");
    w.body = host_page(analytics, "");
  } else if (mode == "default") {
    w.headers.set("Content-Security-Policy", std::string(kRequire) + "trusted-types default");
    w.body = host_page(analytics,
                       "<script>trustedTypes.createPolicy('default', {createScriptURL: function (u) {"
                       " return u.indexOf('" +
                           analytics + "/') === 0 ? u : null; }});</script>");
  } else {
    w.status = 404;
    w.body = "404 page not found\n";
  }
}

Json rows_of(db::Database& db, const std::string& sql, const db::Args& args = {}) {
  auto rows = db.GetAllPrepared(sql, args);
  if (!rows) return Json{{"error", rows.error().message}};
  Json out = Json::array();
  for (const auto& r : *rows) {
    Json o = Json::object();
    for (auto [name, value] : r) o[name] = db::toStr(value);
    out.push_back(std::move(o));
  }
  return out;
}

// Waits until the store pool is idle, runs one pass and answers the site's rows.
void pass_and_rows(db::Database& db, http::Response& w) {
  test::eventually([] {
    auto store = pipeline::collect_store();
    return !store || store->pool().pending() == 0;
  });
  const int64_t now = pipeline::now_unix();
  pipeline::aggregate_pass(db, now);
  const std::string today = pipeline::local_day_text(now);
  const db::Args site{kSite};
  const db::Args site_today{kSite, today};
  Json out = Json::object();
  out["today"] = today;
  out["events"] =
      rows_of(db,
              "SELECT event_type, event_name, path, is_bot FROM " + pipeline::EventTableForUnix(now) +
                  " WHERE site_id = ? "
                  // The page's batches may be stored in any order by the store
                  // threads: the kinds in a fixed order, each in storing order.
                  "ORDER BY FIELD(event_type, 'pageview', 'click', 'scroll', 'custom'), id",
              site);
  out["sessions"] = rows_of(db,
                            "SELECT landing_path, exit_path, page_count, bounce, is_bot, browser FROM "
                            "zb_sessions WHERE site_id = ?",
                            site);
  out["usage"] = rows_of(db, "SELECT event_count FROM zb_usage_monthly WHERE site_id = ?", site);
  out["daily"] =
      rows_of(db,
              "SELECT day, bots_excluded, pv, uv, ip, sessions, ROUND(bounce_rate * 100) AS bounce_pct, "
              "new_visitors, returning_visitors FROM zb_stats_daily WHERE site_id = ? AND day = ? "
              "ORDER BY bots_excluded",
              site_today);
  out["hourly"] =
      rows_of(db,
              "SELECT hour_ts, bots_excluded, pv, uv_approx, ip_approx, sessions FROM zb_stats_hourly "
              "WHERE site_id = ? ORDER BY hour_ts, bots_excluded",
              site);
  out["dims"] = rows_of(db,
                        "SELECT dim_type, dim_key, pv, uv FROM zb_stats_dim_daily WHERE site_id = ? AND day "
                        "= ? ORDER BY dim_type",
                        site_today);
  out["goals"] =
      rows_of(db,
              "SELECT bots_excluded, conversions, sessions, uv FROM zb_goal_stats_daily WHERE goal_id = 1 "
              "AND day = ? ORDER BY bots_excluded",
              {today});
  out["funnels"] =
      rows_of(db,
              "SELECT channel, step_index, users_count FROM zb_funnel_stats_daily WHERE funnel_id = 1 "
              "ORDER BY channel, step_index");
  out["clicks"] = rows_of(db,
                          "SELECT url_template, selector_hash, label, clicks, rect_x, rect_y, rect_w, rect_h "
                          "FROM zb_element_clicks_daily WHERE site_id = ? ORDER BY label",
                          site);
  out["heat"] =
      rows_of(db,
              "SELECT url_template, viewport_bucket, x_bucket, y_bucket, clicks FROM zb_heat_buckets "
              "WHERE site_id = ?",
              site);
  out["scroll"] = rows_of(
      db, "SELECT url_template, d25, d50, d75, d100 FROM zb_scroll_depth_daily WHERE site_id = ?", site);
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.body = util::json_encode(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_collect_server SOURCE_DIR");
  std::string source = std::filesystem::absolute(argv[1]).lexically_normal().string();
  while (source.size() > 1 && source.back() == '/') source.pop_back();

  auto test_db = test::TestDatabase::Create();
  if (!test_db) return die("test database: " + test_db.error().message);
  core::SetProjectRoot(source);
  // The configuration, language packs and templates of the source tree, for the owner's report
  // pages.
  test::TempDir config_dir;
  const std::string config_path = config_dir.str() + "/config.json";
  if (auto w = util::write_file(config_path, core::encode_config((*test_db)->fullConfig())); !w)
    return die("write config: " + w.error().message);
  if (auto c = core::LoadConfig(config_path); !c) return die("load config: " + c.error().message);
  core::set_language_dir(source + "/language");
  if (auto r = core::InitLocales(); !r) return die("i18n: " + r.error().message);
  if (auto r = core::ReloadTemplates(); !r) return die("templates: " + r.error().message);
  auto db = core::InitDB(core::GetConfig().get());
  if (!db) return die("db: " + db.error().message);
  auto schema = util::read_file(source + "/install/database.sql");
  if (!schema) return die("schema: " + schema.error().message);
  for (const auto& stmt : test::schemaStatements(*schema))
    if (auto e = (*db)->raw_pool().exec_text(stmt); !e) return die("schema: " + e.error().message);
  for (const char* stmt : kFixture)
    if (auto e = (*db)->raw_pool().exec_text(stmt); !e) return die("fixture: " + e.error().message);
  pipeline::EnsureSessionIPColumns(db->get());
  test::TempDir journal;
  if (auto started = pipeline::start_collect_store({.journal_dir = journal.str()}); !started)
    return die("store: " + started.error().message);

  auto token = core::touchUserLoginToken(1);
  if (!token) return die("login token: " + token.error().message);

  http::Router router;
  pipeline::RegisterPipelineRoutes(router);
  core::registerStatic(router, source);
  reports::RegisterReportsRoutes(router);
  router.handle("GET /test/pass", [&](http::Request&, http::Response& w) { pass_and_rows(**db, w); });
  router.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  // The site's page (reached as localhost) names the analytics origin on the same port.
  router.handle("GET /e2e/{name}", [](http::Request& q, http::Response& w) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body = host_page("http://127.0.0.1:" + q.host.substr(q.host.rfind(':') + 1));
  });
  router.handle("GET /e2e/tt/{mode}", trusted_types_page);
  // The analytics origin's replies carry the real security headers; the site's page does not
  // (its policy would refuse a script and a post to another origin over plain HTTP).
  http::Handler serve = [&router](http::Request& q, http::Response& w) { router.serve(q, w); };
  http::Handler analytics = core::SecurityHeaders(core::BlockSensitivePaths(core::localeMiddleware(serve)));
  auto served = test::ServeUntilInputCloses(
      router,
      [&](http::Request& q, http::Response& w) { (q.path.starts_with("/e2e/") ? serve : analytics)(q, w); },
      "127.0.0.1:0", " " + *token);
  pipeline::stop_collect_store();
  if (auto c = core::CloseDB(); !c) std::cerr << "collect_server: close: " << c.error().message << std::endl;
  if (!served) return die("serve: " + served.error().message);
  return 0;
}
