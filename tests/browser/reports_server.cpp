// A server for the browser check of the report pages: the real handler chain, static files,
// language packs, templates and sites routes of the installation in the source tree, on a fresh
// test database (ZB_TEST_MYSQL_*) holding a fixture of two weeks of a shop's traffic:
//   user 1 "owner": site "Acme Shop" with statistics rows of the last 14 days, today's raw events
//     and sessions (also of the last minutes, for the realtime page), goals, funnels and click,
//     heat and scroll rows of /pricing; and site "Side Blog" without any data.
//   user 2 "newcomer": no site, until POST /test/new-site?zone=Z gives them one in the zone Z,
//     with 14 page views of the last minute (and answers its reference).
// GET /test/fixture names the login tokens of both users (ids 1 and 2), the references of both
// sites and the fixture's first and last day; POST /test/live writes the visitors on the site
// right now again, as of the moment it is called. These hooks exist only in this test program.
// Usage: zb_browser_reports_server SOURCE_DIR. It prints "listening PORT" once it accepts
// connections and stops (dropping its database) when its standard input closes.
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/handler_chain.h"
#include "core/web/session.h"
#include "core/web/static_files.h"
#include "http/server.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "pipeline/rollup_state.h"
#include "reports/routes.h"
#include "sites/routes.h"
#include "sites/site_ref.h"
#include "support/db/installed_project.h"
#include "support/http/input_server.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/time_zone.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "reports_server: " << message << std::endl;
  return 1;
}

constexpr const char* kConfig = R"({
  "server": {"host": "127.0.0.1", "port": 0},
  "app": {"name": "Acme Insights", "site_url_secret": "browser-check-secret-of-the-reports"},
  "language": {"default": "en", "enable_switch": true},
  "ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}
})";

constexpr int64_t kShop = 1;
constexpr const char* kShopZone = "Europe/Berlin";

// The shop counts its days in its own zone, not the server's: the fixture's days are the shop's.
const util::TimeZone* shop_zone() {
  static const util::ZonePtr zone = util::system_time_zones().find(kShopZone);
  return zone.get();
}
constexpr int64_t kBlog = 2;

// Builds one multi-row INSERT of the fixture's own values (numbers and fixed texts only).
class Rows {
 public:
  explicit Rows(std::string head) : head_(std::move(head)) {}
  template <class... A>
  void add(fmt::format_string<A...> tuple, A&&... a) {
    rows_.push_back(fmt::format(tuple, std::forward<A>(a)...));
  }
  Result<void> write(db::Database& db) const {
    if (rows_.empty()) return {};
    auto done = db.raw_pool().exec_text(head_ + " VALUES " + util::join(rows_, ","));
    if (!done) return fail_wrap(head_.substr(0, 50), done.error());
    return {};
  }

 private:
  std::string head_;
  std::vector<std::string> rows_;
};

// A deterministic pseudo-random sequence, so that every run draws the same pictures.
struct Draw {
  uint32_t s = 2463534242u;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

const char* const kPaths[] = {
    "/",       "/pricing",  "/features", "/blog/launch-week", "/docs/getting-started",
    "/signup", "/checkout", "/thanks"};
const int kPathWeights[] = {30, 22, 12, 10, 9, 8, 5, 4};
const char* const kChannels[] = {"direct", "organic_search", "referral", "social", "ai_assistant", "bot"};
const int kChannelWeights[] = {38, 30, 12, 9, 4, 7};
const char* const kDevices[] = {"desktop", "mobile", "tablet"};
const char* const kBrowsers[] = {"Chrome", "Safari", "Firefox", "Edge"};

int weighted(Draw& d, const int* weights, int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += weights[i];
  int r = d.below(total);
  for (int i = 0; i < n; ++i) {
    if (r < weights[i]) return i;
    r -= weights[i];
  }
  return 0;
}

// Two weeks of daily and dimension rows, ending yesterday; today comes from the raw rows.
Result<void> seed_rollups(db::Database& db, int64_t today_midnight) {
  Rows daily(
      "INSERT INTO zb_stats_daily (site_id, day, bots_excluded, pv, uv, ip, sessions, bounce_rate, "
      "avg_duration, new_visitors, returning_visitors, updated_at)");
  Rows dims("INSERT INTO zb_stats_dim_daily (site_id, day, dim_type, dim_key, pv, uv, updated_at)");
  for (int back = 13; back >= 1; --back) {
    const int64_t t = pipeline::add_local_days(shop_zone(), today_midnight, -back);
    const std::string day = pipeline::local_day_text(shop_zone(), t);
    const double wave = 1 + 0.25 * std::sin(back * 0.9) + (back % 7 < 2 ? -0.3 : 0.05);
    const int64_t pv = static_cast<int64_t>(1400 * wave + 40 * (13 - back));
    const int64_t uv = pv * 38 / 100, sessions = pv * 47 / 100, bots = pv / 12;
    for (int flag : {1, 0}) {
      const int64_t extra = flag ? 0 : bots;
      daily.add("({}, '{}', {}, {}, {}, {}, {}, {:.3f}, {:.1f}, {}, {}, {})", kShop, day, flag, pv + extra,
                uv + extra / 3, uv * 9 / 10, sessions + extra / 2, 0.38 + 0.04 * std::cos(back),
                92.0 + back * 3, sessions * 58 / 100, sessions - sessions * 58 / 100, t);
    }
    for (size_t i = 0; i < std::size(kPaths); ++i) {
      const int64_t n = pv * kPathWeights[i] / 100;
      for (const char* type : {"page", "page_all"})
        dims.add("({}, '{}', '{}', '{}', {}, {}, {})", kShop, day, type, kPaths[i], n, n * 2 / 3, t);
      if (i < 5)
        for (const char* type : {"entry", "entry_all"})
          dims.add("({}, '{}', '{}', '{}', {}, {}, {})", kShop, day, type, kPaths[i], n / 2, n / 3, t);
      if (i != 6)
        for (const char* type : {"exit", "exit_all"})
          dims.add("({}, '{}', '{}', '{}', {}, {}, {})", kShop, day, type, kPaths[7 - i], n / 2, n / 3, t);
    }
    for (size_t i = 0; i < std::size(kChannels); ++i) {
      const int64_t n = pv * kChannelWeights[i] / 100;
      dims.add("({}, '{}', 'channel', '{}', {}, {}, {})", kShop, day, kChannels[i], n, n / 3, t);
    }
    const char* const keywords[] = {"web analytics", "privacy friendly analytics", "self hosted analytics",
                                    "acme shop pricing", "cookie free analytics"};
    for (int k = 0; k < 5; ++k)
      for (const char* type : {"search_keyword", "search_keyword_all"})
        dims.add("({}, '{}', '{}', '{}', {}, {}, {})", kShop, day, type, keywords[k], pv / (8 + 4 * k),
                 pv / (12 + 5 * k), t);
    for (auto [name, share] :
         {std::pair{"signup", 6}, {"newsletter", 4}, {"download_pdf", 3}, {"play_video", 2}})
      for (const char* type : {"event", "event_all"})
        dims.add("({}, '{}', '{}', '{}', {}, {}, {})", kShop, day, type, name, pv * share / 100,
                 pv * share / 160, t);
  }
  if (auto w = daily.write(db); !w) return w;
  return dims.write(db);
}

// Raw events and session rows of visits to the shop, numbered from first: session ids are the
// letter and the number, so the rows of one kind of visit can be found again.
class VisitRows {
 public:
  VisitRows(Draw& d, const std::string& table, char letter, int first)
      : d_(d),
        events_("INSERT INTO `" + table +
                "` (site_id, visitor_id, session_id, event_type, event_name, path, url_template, channel, "
                "is_bot, ts, created_at)"),
        sessions_(
            "INSERT INTO zb_sessions (site_id, visitor_id, session_id, landing_path, exit_path, page_count, "
            "duration_sec, bounce, channel, is_bot, is_new_visitor, ip_hash, ip_masked, device, os, browser, "
            "started_at, ended_at, last_heartbeat_at)"),
        letter_(letter),
        n_(first - 1) {}

  // A visit from start, its pages up to now at the latest; a live one still sends heartbeats, its
  // last one at heartbeat.
  void add(int64_t start, int64_t now, std::optional<int64_t> heartbeat = std::nullopt) {
    ++n_;
    const std::string sid = fmt::format("{}{:05d}", letter_, n_), vid = fmt::format("v{:04d}", n_ % 170);
    const int channel = weighted(d_, kChannelWeights, 6);
    const bool bot = channel == 5;
    const int pages = 1 + d_.below(4);
    int64_t t = start;
    std::string landing, exit;
    for (int p = 0; p < pages; ++p) {
      const char* path = kPaths[weighted(d_, kPathWeights, 8)];
      if (p == 0) landing = path;
      exit = path;
      events_.add("({}, '{}', '{}', 'pageview', 'pageview', '{}', '{}', '{}', {}, {}, {})", kShop, vid, sid,
                  path, path, kChannels[channel], bot ? 1 : 0, t, t);
      if (d_.below(6) == 0)
        events_.add("({}, '{}', '{}', 'custom', 'signup', '{}', '{}', '{}', 0, {}, {})", kShop, vid, sid,
                    path, path, kChannels[channel], t + 5, t + 5);
      t += 20 + d_.below(90);
      if (t > now) t = now;
    }
    const int64_t end = heartbeat.value_or(t);
    sessions_.add(
        "({}, '{}', '{}', '{}', '{}', {}, {}, {}, '{}', {}, {}, '{}', '{}', '{}', 'unknown', '{}', {}, {}, "
        "{})",
        kShop, vid, sid, landing, exit, pages, std::max<int64_t>(0, end - start), pages < 2 ? 1 : 0,
        kChannels[channel], bot ? 1 : 0, n_ % 170 == n_ ? 1 : 0, fmt::format("{:032x}", n_ * 2654435761u),
        fmt::format("203.0.{}.*", n_ % 250),
        bot ? "bot" : kDevices[weighted(d_, std::array{62, 33, 5}.data(), 3)], kBrowsers[d_.below(4)], start,
        end, end);
  }
  Result<void> write(db::Database& db) const {
    if (auto w = events_.write(db); !w) return w;
    return sessions_.write(db);
  }

 private:
  Draw& d_;
  Rows events_, sessions_;
  char letter_;
  int n_;
};

// Today's raw events and sessions up to now, but for the visitors on the site right now.
Result<void> seed_today(db::Database& db, int64_t today_midnight, int64_t now) {
  Draw d;
  const std::string table = pipeline::EventTableForUnix(now);
  if (auto t = pipeline::EnsureEventTable(db, table); !t) return t;
  VisitRows visits(d, table, 's', 1);
  const int64_t span = std::max<int64_t>(now - today_midnight - 60, 600);
  // Busier in the afternoon than at night.
  for (int i = 0; i < 260; ++i) {
    int64_t offset = d.below(static_cast<int>(span));
    const double hour = static_cast<double>(offset) / 3600;
    if (hour < 7 && d.below(3) != 0)
      offset = span - d.below(static_cast<int>(std::min<int64_t>(span, 6 * 3600)));
    visits.add(today_midnight + offset, now);
  }
  return visits.write(db);
}

// The visitors on the site right now: pages of the last minute and a half, a heartbeat of the
// last seconds. The realtime page counts visitors of the last 120 seconds, so POST /test/live
// writes them again at the moment a check looks at that page.
constexpr std::string_view kDropLiveSessions = "DELETE FROM zb_sessions WHERE session_id LIKE 'l%'";
constexpr std::string_view kDropLiveEvents = "DELETE FROM `{}` WHERE session_id LIKE 'l%'";

Result<void> seed_live(db::Database& db, int64_t now) {
  Draw d{.s = 88675123u};
  const std::string table = pipeline::EventTableForUnix(now);
  if (auto t = pipeline::EnsureEventTable(db, table); !t) return t;
  for (const std::string stmt : {std::string(kDropLiveSessions), fmt::format(kDropLiveEvents, table)})
    if (auto e = db.raw_pool().exec_text(stmt); !e) return fail_wrap("live visitors", e.error());
  VisitRows visits(d, table, 'l', 261);
  for (int i = 0; i < 14; ++i) visits.add(now - 30 - d.below(60), now, now - d.below(15));
  return visits.write(db);
}

Result<void> seed_goals_funnels(db::Database& db, int64_t today_midnight) {
  for (const char* stmt : {
           "INSERT INTO zb_goals (id, site_id, name, match_type, match_value, created_at) VALUES "
           "(1, 1, 'Sign-up', 'url_prefix', '/signup', 1714000000), "
           "(2, 1, 'Purchase', 'url_exact', '/thanks', 1714000100), "
           "(3, 1, 'Newsletter', 'event', 'newsletter', 1714000200)",
           R"(INSERT INTO zb_funnels (id, site_id, name, steps_json, created_at) VALUES
           (1, 1, 'Purchase', '[{"type":"url_prefix","value":"/","label":"Home"},{"type":"url_prefix","value":"/pricing","label":"Pricing"},{"type":"url_prefix","value":"/signup","label":"Sign-up"},{"type":"url_exact","value":"/thanks","label":"Order placed"}]', 1714000300),
           (2, 1, 'Docs to sign-up', '[{"type":"url_prefix","value":"/docs"},{"type":"event","value":"signup"}]', 1714000400))",
       })
    if (auto e = db.raw_pool().exec_text(stmt); !e) return fail_wrap("goals", e.error());
  Rows goals(
      "INSERT INTO zb_goal_stats_daily (goal_id, day, bots_excluded, conversions, sessions, uv, updated_at)");
  Rows funnels("INSERT INTO zb_funnel_stats_daily (funnel_id, day, step_index, users_count, channel)");
  for (int back = 13; back >= 0; --back) {
    const int64_t t = pipeline::add_local_days(shop_zone(), today_midnight, -back);
    const std::string day = pipeline::local_day_text(shop_zone(), t);
    const int64_t sessions = 640 + 35 * (back % 5);
    for (int flag : {1, 0}) {
      goals.add("(1, '{}', {}, {}, {}, {}, {})", day, flag, 48 + back % 6, sessions, sessions * 8 / 10, t);
      goals.add("(2, '{}', {}, {}, {}, {}, {})", day, flag, 17 + back % 4, sessions, sessions * 8 / 10, t);
      goals.add("(3, '{}', {}, {}, {}, {}, {})", day, flag, 25 + back % 3, sessions, sessions * 8 / 10, t);
    }
    const int64_t di = pipeline::DayInt(day);
    const int64_t purchase[] = {420, 262, 118, 47};
    for (const char* channel : {"nobot", "all"}) {
      for (int s = 0; s < 4; ++s)
        funnels.add("(1, {}, {}, {}, '{}')", di, s, purchase[s] + back % 7, channel);
      funnels.add("(2, {}, 0, {}, '{}')", di, 90 + back % 5, channel);
      funnels.add("(2, {}, 1, {}, '{}')", di, 31 + back % 3, channel);
    }
  }
  if (auto w = goals.write(db); !w) return w;
  return funnels.write(db);
}

// Clicks of /pricing: the elements of a pricing page with their boxes (per mille of the page),
// the sampled heat around them and the scroll bands.
Result<void> seed_heatmap(db::Database& db, int64_t today_midnight) {
  struct El {
    const char* label;
    int x, y, w, h, clicks;
  } els[] = {
      {"Start free trial", 360, 170, 280, 45, 930},
      {"Pro plan: Choose", 400, 470, 200, 40, 610},
      {"Team plan: Choose", 700, 470, 200, 40, 380},
      {"Starter plan: Choose", 100, 470, 200, 40, 290},
      {"Pricing", 520, 18, 90, 24, 240},
      {"Features", 400, 18, 100, 24, 180},
      {"Compare all features", 380, 590, 240, 30, 150},
      {"FAQ: Can I cancel?", 150, 720, 700, 36, 120},
      {"Sign in", 840, 18, 90, 26, 96},
      {"FAQ: Do you use cookies?", 150, 770, 700, 36, 70},
      {"Contact sales", 430, 880, 140, 34, 44},
      {"Docs", 640, 18, 70, 24, 40},
  };
  Rows clicks(
      "INSERT INTO zb_element_clicks_daily (site_id, url_template, selector_hash, label, clicks, day, "
      "rect_x, rect_y, rect_w, rect_h)");
  Rows cells(
      "INSERT INTO zb_heat_buckets (site_id, url_template, viewport_bucket, x_bucket, y_bucket, clicks, "
      "day)");
  Rows scroll("INSERT INTO zb_scroll_depth_daily (site_id, url_template, day, d25, d50, d75, d100)");
  Draw d;
  for (int back = 6; back >= 0; --back) {
    const int64_t di = pipeline::DayInt(
        pipeline::local_day_text(shop_zone(), pipeline::add_local_days(shop_zone(), today_midnight, -back)));
    std::map<std::pair<int, int>, int64_t> heat;
    for (size_t i = 0; i < std::size(els); ++i) {
      const El& e = els[i];
      const int64_t n = e.clicks / 7 + d.below(12);
      clicks.add("({}, '/pricing', '{:040x}', '{}', {}, {}, {}, {}, {}, {})", kShop, i + 1, e.label, n, di,
                 e.x, e.y, e.w, e.h);
      for (int64_t k = 0; k < n / 2; ++k) {
        const int x = std::min(19, (e.x + d.below(e.w)) * 20 / 1000),
                  y = std::min(19, (e.y + d.below(e.h)) * 20 / 1000);
        heat[{x, y}]++;
      }
    }
    for (int k = 0; k < 6; ++k) heat[{d.below(20), d.below(20)}]++;
    for (const auto& [xy, n] : heat)
      cells.add("({}, '/pricing', 'default', {}, {}, {}, {})", kShop, xy.first, xy.second, n, di);
    scroll.add("({}, '/pricing', {}, {}, {}, {}, {})", kShop, di, 160 + back, 118 + back, 64, 31);
    scroll.add("({}, '/', {}, {}, {}, {}, {})", kShop, di, 210, 140, 90, 40);
    scroll.add("({}, '/blog/launch-week', {}, {}, {}, {}, {})", kShop, di, 80, 66, 51, 38);
  }
  if (auto w = clicks.write(db); !w) return w;
  if (auto w = cells.write(db); !w) return w;
  return scroll.write(db);
}

constexpr int64_t kNewcomersSite = 3;

// The newcomer's site (id 3) in the zone, visited 14 times in the last minute: its reference.
Result<Json> add_newcomers_site(db::Database& db, const std::string& zone, int64_t now) {
  if (!util::system_time_zones().find(zone)) return fail("unknown zone " + zone);
  auto site = db.InsertPrepared(
      "INSERT INTO zb_sites (id, user_id, site_key, name, domain, heat_sample_rate, timezone, created_at) "
      "VALUES (?, 2, 'sk_new', 'First Site', 'first.example', 0.2, ?, ?)",
      {kNewcomersSite, zone, now});
  if (!site) return fail_wrap("newcomer's site", site.error());
  const std::string table = pipeline::EventTableForUnix(now);
  if (auto t = pipeline::EnsureEventTable(db, table); !t) return std::unexpected(t.error());
  Rows events(
      "INSERT INTO `" + table +
      "` (site_id, visitor_id, session_id, event_type, event_name, path, url_template, channel, is_bot, "
      "ts, created_at)");
  for (int i = 0; i < 14; ++i)
    events.add("({}, 'n{}', 'n{}', 'pageview', 'pageview', '/', '/', 'direct', 0, {}, {})", kNewcomersSite,
               i % 5, i % 7, now - 60 + 4 * i, now - 60 + 4 * i);
  if (auto w = events.write(db); !w) return std::unexpected(w.error());
  Json out = Json::object();
  out["ref"] = sites::EncodeSiteRef(kNewcomersSite).value_or("");
  return out;
}

Result<void> seed(db::Database& db, int64_t now) {
  for (const char* stmt : {
           "INSERT INTO zb_users (id, username, email, max_sites, max_events_month) VALUES "
           "(1, 'owner', 'owner@shop.example', 5, 200000), (2, 'newcomer', 'new@example.test', 3, 100000)",
           "INSERT INTO zb_sites (id, user_id, site_key, name, domain, heat_sample_rate, timezone, "
           "created_at) "
           "VALUES (1, 1, 'sk_acme', 'Acme Shop', 'shop.example', 0.2, 'Europe/Berlin', 1714000000), "
           "(2, 1, 'sk_blog', 'Side Blog', 'blog.example', 0.2, '', 1714000000)",
       })
    if (auto e = db.raw_pool().exec_text(stmt); !e) return fail_wrap("users", e.error());
  const int64_t midnight = pipeline::local_midnight(shop_zone(), now);
  const std::string month = pipeline::local_month_key(now);
  if (auto e = db.raw_pool().exec_text(
          "INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count) VALUES "
          "(1, 1, '" +
          month + "', 128450)");
      !e)
    return fail_wrap("usage", e.error());
  if (auto r = seed_rollups(db, midnight); !r) return r;
  // The roll-up has counted the days before today; today comes from the raw rows.
  if (auto r = pipeline::record_rollup(db, kShop, pipeline::local_day_text(shop_zone(), now), now - 3600, {});
      !r)
    return r;
  if (auto r = seed_today(db, midnight, now); !r) return r;
  if (auto r = seed_live(db, now); !r) return r;
  if (auto r = seed_goals_funnels(db, midnight); !r) return r;
  return seed_heatmap(db, midnight);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_reports_server SOURCE_DIR");
  std::string source = std::filesystem::absolute(argv[1]).lexically_normal().string();
  while (source.size() > 1 && source.back() == '/') source.pop_back();

  auto project = test::InstalledProject::Create(source, "reports-server", kConfig);
  if (!project) return die(project.error().message);
  const int64_t now = pipeline::now_unix();
  if (auto s = seed((*project)->db(), now); !s) return die("fixture: " + s.error().message);
  auto owner = core::touchUserLoginToken(1);
  auto newcomer = core::touchUserLoginToken(2);
  if (!owner || !newcomer) return die("login tokens");

  http::Router router;
  core::registerStatic(router, (*project)->root().string());
  router.handle("GET /language/", core::ServeLanguagePackAsset);
  router.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  sites::RegisterSitesRoutes(router);
  reports::RegisterReportsRoutes(router);
  Json fixture = Json::object();
  fixture["owner_token"] = *owner;
  fixture["newcomer_token"] = *newcomer;
  fixture["shop_ref"] = sites::EncodeSiteRef(kShop).value_or("");
  fixture["blog_ref"] = sites::EncodeSiteRef(kBlog).value_or("");
  fixture["first_day"] = pipeline::local_day_text(
      shop_zone(), pipeline::add_local_days(shop_zone(), pipeline::local_midnight(shop_zone(), now), -13));
  fixture["shop_zone"] = kShopZone;
  fixture["today"] = pipeline::local_day_text(shop_zone(), now);
  router.handle("POST /test/live", [&project](http::Request&, http::Response& w) {
    if (auto live = seed_live((*project)->db(), pipeline::now_unix()); !live) {
      w.status = 500;
      w.body = live.error().message;
      return;
    }
    w.status = 204;
  });
  // The newcomer's first site, in the zone of the query, with 14 page views of the last minute.
  router.handle("POST /test/new-site", [&project](http::Request& r, http::Response& w) {
    const std::string zone = r.query.get("zone");
    auto made = add_newcomers_site((*project)->db(), zone, pipeline::now_unix());
    if (!made) {
      w.status = 500;
      w.body = made.error().message;
      return;
    }
    w.headers.set("Content-Type", "application/json; charset=utf-8");
    w.body = util::json_encode(*made);
  });
  router.handle("GET /test/fixture", [body = util::json_encode(fixture)](http::Request&, http::Response& w) {
    w.headers.set("Content-Type", "application/json; charset=utf-8");
    w.body = body;
  });
  http::Handler chain =
      core::build_handler_chain([&router](http::Request& r, http::Response& w) { router.serve(r, w); });
  if (auto served = test::ServeUntilInputCloses(router, chain); !served)
    return die("serve: " + served.error().message);
  return 0;
}
