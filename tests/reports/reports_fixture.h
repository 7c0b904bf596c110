#pragma once
// The report suites run on the sites suites' fixture (fresh database with the base schema, the
// installation's language packs and templates, users alice and bob with login sessions, the
// routes of the sites feature behind the locale layer) with the language switch on, a site for
// each of the two users, and writers of fixture rows: events through the real event-table insert,
// sessions and statistics rows directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/session.h"
#include "db/convert.h"
#include "db/value.h"
#include "pipeline/event_insert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/rollup/dimensions.h"
#include "pipeline/rollup_state.h"
#include "reports/range_parts.h"
#include "reports/range_ranking.h"
#include "reports/routes.h"
#include "sites/site_ref.h"
#include "support/sites/sites_fixture.h"
#include "util/json.h"
#include "util/time_zone.h"
#include "util/url.h"

// Fixture rows are written with designated initializers that leave the other fields at their
// defaults, which g++ 12 reports as missing initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zb::reports::reports_testing {

using test::Login;

// A ranking as "key pv/uv" lines.
inline std::vector<std::string> listed(const std::vector<RankRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.dim_key + " " + std::to_string(r.pv) + "/" + std::to_string(r.uv));
  return out;
}

// The plain sum of a dimension type's daily rows over the days as the database groups and orders
// it: most pv first, equal pv in key order, at most limit rows (0: all).
inline std::vector<std::string> summed_in_sql(db::Database& database, int64_t site, const std::string& type,
                                              const std::string& from, const std::string& to, int64_t limit) {
  auto rows = database.GetAllPrepared(
      "SELECT dim_key, SUM(pv) AS pv, SUM(uv) AS uv FROM zb_stats_dim_daily "
      "WHERE site_id = ? AND dim_type = ? AND day >= ? AND day <= ? "
      "GROUP BY dim_key ORDER BY pv DESC, dim_key LIMIT ?",
      {site, type, from, to, limit > 0 ? limit : int64_t{1000000}});
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<RankRow> ranked;
  if (rows) {
    for (const auto& r : *rows)
      ranked.push_back({db::toStr(r["dim_key"]), db::toInt64(r["pv"]), db::toInt64(r["uv"])});
  }
  return listed(ranked);
}

// A database of one connection, so that its session counters are those of the statements run on
// it.
class OneConnection {
 public:
  explicit OneConnection(core::Config config) {
    config.database.max_open_conns = 1;
    auto opened = core::OpenMySQL(&config);
    EXPECT_TRUE(opened) << opened.error().message;
    if (opened) db_ = std::move(*opened);
  }
  db::Database& db() { return *db_; }

  // What fn adds to the named session counters, beside what reading them adds by itself.
  std::map<std::string, int64_t> added(const std::vector<std::string>& names,
                                       const std::function<void()>& fn) {
    const auto first = counters(names);
    const auto between = counters(names);
    fn();
    const auto after = counters(names);
    std::map<std::string, int64_t> out;
    for (const auto& n : names) out[n] = after.at(n) - between.at(n) - (between.at(n) - first.at(n));
    return out;
  }

 private:
  std::map<std::string, int64_t> counters(const std::vector<std::string>& names) {
    std::map<std::string, int64_t> out;
    for (const auto& n : names) out[n] = 0;
    auto rows = db_->GetAllPrepared("SHOW SESSION STATUS");
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows) {
      for (const auto& r : *rows) {
        if (auto it = out.find(db::toStr(r["Variable_name"])); it != out.end())
          it->second = db::toInt64(r["Value"]);
      }
    }
    return out;
  }

  std::shared_ptr<db::Database> db_;
};

// One event row; the event name defaults to the type, as the intake stores page views.
struct Ev {
  int64_t site = 0;
  std::string type = "pageview";
  int64_t ts = 0;
  std::string vid = "v1";
  std::string sid = "s1";
  std::string path = "/";
  bool bot = false;
  std::string name;
  std::string channel = "direct";
};

// One session row.
struct Sess {
  int64_t site = 0;
  std::string sid;
  int64_t started = 0;
  std::string vid = "v1";
  int64_t pages = 1;
  int64_t duration = 0;
  int64_t is_new = 0;
  std::string ip_hash;
  bool bot = false;
  std::string landing = "/";
  std::string exit = "/";
  std::string device;
  int64_t heartbeat = 0;  // 0: started
  std::string channel = "direct";
  std::string ip_masked;
};

class ReportsTest : public test::SitesTest {
 protected:
  void SetUp() override {
    SitesTest::SetUp();
    if (HasFatalFailure()) return;
    // The language switch on, for the pages in Chinese.
    dir.write("config.json", R"({"app":{"site_url_secret":")" + std::string(test::kSecret) +
                                 R"("},"language":{"default":"en","enable_switch":true},)"
                                 R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
    aliceSite = add_site(alice, "alice-site");
    bobSite = add_site(bob, "bob-site");
  }

  void register_routes() override {
    SitesTest::register_routes();
    RegisterReportsRoutes(server.router);
  }

  void event(const Ev& e) {
    pipeline::EventRow r;
    r.site_id = e.site;
    r.event_type = e.type;
    r.event_name = e.name.empty() ? e.type : e.name;
    r.ts = e.ts;
    r.visitor_id = e.vid;
    r.session_id = e.sid;
    r.path = e.path;
    r.url_template = e.path;
    r.channel = e.channel;
    r.is_bot = e.bot ? 1 : 0;
    auto done = pipeline::InsertEvent(*db, r);
    ASSERT_TRUE(done) << done.error().message;
  }

  void session(const Sess& s) {
    auto done = db->InsertPrepared(
        "INSERT INTO zb_sessions (site_id, visitor_id, session_id, landing_path, exit_path, page_count, "
        "duration_sec, bounce, channel, is_bot, is_new_visitor, ip_hash, ip_masked, device, started_at, "
        "ended_at, last_heartbeat_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {s.site, s.vid, s.sid, s.landing, s.exit, s.pages, s.duration, int64_t{s.pages < 2 ? 1 : 0},
         s.channel, int64_t{s.bot ? 1 : 0}, s.is_new, s.ip_hash, s.ip_masked, s.device, s.started, s.started,
         s.heartbeat > 0 ? s.heartbeat : s.started});
    ASSERT_TRUE(done) << done.error().message;
  }

  // A stored daily row (bots_excluded 1 unless told).
  void daily(int64_t site, const std::string& day, int64_t pv, int64_t uv, int64_t ip, int64_t sessions,
             double bounce_rate = 0, double avg_duration = 0, int64_t new_visitors = 0, int64_t returning = 0,
             int64_t bots_excluded = 1) {
    exec_args(
        "INSERT INTO zb_stats_daily (site_id, day, bots_excluded, pv, uv, ip, sessions, bounce_rate, "
        "avg_duration, new_visitors, returning_visitors) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {site, day, bots_excluded, pv, uv, ip, sessions, bounce_rate, avg_duration, new_visitors, returning});
  }

  void dim(int64_t site, const std::string& day, const std::string& type, const std::string& key, int64_t pv,
           int64_t uv) {
    exec_args(
        "INSERT INTO zb_stats_dim_daily (site_id, day, dim_type, dim_key, pv, uv) VALUES (?, ?, ?, ?, ?, ?)",
        {site, day, type, key, pv, uv});
  }

  // The roll-up's reach as the worker records it: every day before `before` counted whole, the
  // last pass at rolled_at (0: none, so that today is not covered).
  void close_days(int64_t site, const std::string& before, int64_t rolled_at = 0) {
    auto done = pipeline::record_rollup(*db, site, before, rolled_at, {});
    ASSERT_TRUE(done) << done.error().message;
  }

  // The weekly and monthly ranking rows of every week and month that holds a day of
  // [first, last], with their marks for every dimension type, as the roll-up keeps them: built
  // here from the site's daily rows by SQL until the roll-up writes them itself. Call it again
  // after the daily rows change.
  void roll_up_periods_from_daily(int64_t site, const std::string& first, const std::string& last) {
    std::set<std::pair<char, std::string>> periods;
    for (const std::string& day : days_of_range(first, last)) {
      periods.emplace('m', day.substr(0, 8) + "01");
      periods.emplace('w', week_start(day));
    }
    std::vector<std::string> types;
    for (const auto& d : pipeline::kEventDimensions)
      for (std::string_view t : {d.bots_excluded_type, d.all_type}) types.emplace_back(t);
    for (const auto& d : pipeline::kSessionDimensions)
      for (std::string_view t : {d.bots_excluded_type, d.all_type}) types.emplace_back(t);
    std::erase(types, "");
    for (const auto& [period, start] : periods) {
      const std::string end = period == 'w' ? add_days(start, 6) : add_days(next_month(start), -1);
      const std::string p(1, period);
      exec_args("DELETE FROM zb_stats_dim_period WHERE site_id = ? AND period = ? AND start_day = ?",
                {site, p, start});
      exec_args(
          "INSERT INTO zb_stats_dim_period (site_id, dim_type, period, start_day, dim_key, pv, uv) "
          "SELECT site_id, dim_type, ?, ?, dim_key, SUM(pv), SUM(uv) FROM zb_stats_dim_daily "
          "WHERE site_id = ? AND day >= ? AND day <= ? GROUP BY dim_type, dim_key",
          {p, start, site, start, end});
      for (const auto& type : types)
        exec_args(
            "INSERT INTO zb_stats_dim_period (site_id, dim_type, period, start_day, dim_key, pv, uv) "
            "VALUES (?, ?, ?, ?, ?, 0, 0)",
            {site, std::string(kPeriodMarkType), p, start, type});
    }
  }

  // The Monday of a day's week, and the first day of the month after a month's first day.
  static std::string week_start(const std::string& day) {
    const std::chrono::year_month_day ymd{
        std::chrono::year(std::stoi(day.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(std::stoi(day.substr(5, 2)))),
        std::chrono::day(static_cast<unsigned>(std::stoi(day.substr(8, 2))))};
    const unsigned back = (std::chrono::weekday(std::chrono::sys_days(ymd)).iso_encoding() + 6) % 7;
    return add_days(day, -static_cast<int>(back));
  }
  static std::string next_month(const std::string& first) {
    int y = std::stoi(first.substr(0, 4)), m = std::stoi(first.substr(5, 2)) + 1;
    if (m == 13) {
      m = 1;
      ++y;
    }
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02d-01", y, m);
    return out;
  }

  void exec_args(const std::string& sql, const db::Args& args) {
    auto done = db->InsertPrepared(sql, args);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // Local midnight of a day YYYY-MM-DD plus hours.
  static int64_t at(const std::string& day, double hours = 12) {
    const int y = std::stoi(day.substr(0, 4)), m = std::stoi(day.substr(5, 2)),
              d = std::stoi(day.substr(8, 2));
    return db::make_local_date_time(y, m, d).unix + static_cast<int64_t>(hours * 3600);
  }
  static std::string today() { return pipeline::local_day_text(pipeline::now_unix()); }
  // A zone whose date differs from the server's right now: of two zones 25 hours apart, the
  // server's date is at most one's.
  static std::string far_zone() {
    const int64_t now = pipeline::now_unix();
    for (const char* name : {"Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
      const util::ZonePtr zone = util::system_time_zones().find(name);
      EXPECT_TRUE(zone) << name;
      if (zone && pipeline::local_day_text(zone.get(), now) != pipeline::local_day_text(now)) return name;
    }
    return "";
  }

  test::HttpReply get(const std::string& target, const Login* who) { return send("GET", target, who); }

  static Json json(const test::HttpReply& r) {
    auto j = util::json_parse(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(Json());
  }

  int64_t aliceSite = 0, bobSite = 0;
};

}  // namespace zb::reports::reports_testing
