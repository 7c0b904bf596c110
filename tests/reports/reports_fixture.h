#pragma once
// The report suites run on the sites suites' fixture (fresh database with the base schema, the
// installation's language packs and templates, users alice and bob with login sessions, the
// routes of the sites feature behind the locale layer) with the language switch on, a site for
// each of the two users, and writers of fixture rows: events through the real event-table insert,
// sessions and statistics rows directly.
#include <gtest/gtest.h>

#include <string>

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
#include "reports/routes.h"
#include "sites/site_ref.h"
#include "support/sites/sites_fixture.h"
#include "util/json.h"
#include "util/url.h"

// Fixture rows are written with designated initializers that leave the other fields at their
// defaults, which g++ 12 reports as missing initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zb::reports::reports_testing {

using test::Login;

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

  test::HttpReply get(const std::string& target, const Login* who) { return send("GET", target, who); }

  static Json json(const test::HttpReply& r) {
    auto j = util::json_parse(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(Json());
  }

  int64_t aliceSite = 0, bobSite = 0;
};

}  // namespace zb::reports::reports_testing
