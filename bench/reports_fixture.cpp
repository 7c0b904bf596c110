// Fixture of the report benchmark (bench/reports.sh): sites, users and their login sessions,
// and N events over the last D days (today included, up to now) with their visitor sessions,
// written with multi-row INSERTs on several connections, oldest days first; after every three
// days the real aggregation worker's pass (pipeline::aggregate_pass) rolls the loaded days up,
// at the end of the chunk's last day, as the worker would have done at that time. Today gets a
// pass at 02:00 (hourly rows from midnight on) and one at the end.
//
// Beside the N sites (40 pages each, custom events on every one) come two sites of their own
// users: a shop of many pages (a catalogue of 20,000 pages, most viewed first, some 10,000 page
// views and 3,000 to 4,000 distinct pages a day) and a site that sends no custom events.
//
// Usage: zb_bench_reports_fixture generate CONFIG SOURCE_DIR LOGINS_FILE [--sites N] [--events N]
//        [--days N]
// CONFIG is the server's configuration (database and app.site_url_secret); the database must
// be empty: the base schema is imported first. LOGINS_FILE gets one line per site of the N:
// "user_id login_token site_ref"; LOGINS_FILE.many-pages and LOGINS_FILE.no-events the line of
// each of the two. Prints its progress on standard error.
//
//        zb_bench_reports_fixture periods CONFIG
// writes the weekly and monthly ranking rows of every site with their marks, summed from the
// daily dimension rows, for every week and month that ended before the site's today: what the
// roll-up keeps once it writes them itself (reports/range_ranking.h). Existing rows are replaced.
//
//        zb_bench_reports_fixture session-dims CONFIG DAYS
// counts the session kinds of the daily dimension table (entry and exit pages, devices) again for
// every site and each of the last DAYS days in the site's zone, by the worker's own writer over
// the session rows: for a fixture made before a kind was added.
//
//        zb_bench_reports_fixture profile CONFIG DAYS
// times, for every site, each query that the dashboard API runs for the range of the last DAYS
// days and for one day (yesterday), and prints their mean and 99th percentile and their share of the
// database time: the query that dominates comes first; then the dashboard page's device split,
// then each ranking that the sources, pages and events pages read for the range.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "admin/install_detail.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/project_root.h"
#include "core/web/session.h"
#include "db/convert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/rollup/aggregator.h"
#include "pipeline/rollup/traffic_rollup.h"
#include "pipeline/site_zone.h"
#include "reports/events_store.h"
#include "reports/range_parts.h"
#include "reports/range_ranking.h"
#include "reports/rankings.h"
#include "reports/report_scope.h"
#include "reports/sessions_store.h"
#include "reports/stats_store.h"
#include "sites/day_range.h"
#include "sites/site_ref.h"
#include "sites/sites_store.h"
#include "sites/usage_store.h"
#include "util/fs.h"
#include "util/strings.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "reports_fixture: " << message << std::endl;
  return 1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Statements run by a few connections at once; the queue is bounded so that generation waits
// for the database.
class Writers {
 public:
  Writers(db::Database& db, int threads) : db_(db) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Writers() { finish(); }
  void push(std::string sql) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < 16; });
    queue_.push_back(std::move(sql));
    ready_.notify_one();
  }
  // Waits until every statement pushed so far has run.
  void drain() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  bool failed() const { return failed_; }

 private:
  void run() {
    for (;;) {
      std::string sql;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        sql = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        room_.notify_one();
      }
      if (auto r = db_.raw_pool().exec_text(sql); !r) {
        std::cerr << "reports_fixture: insert: " << r.error().message << std::endl;
        failed_ = true;
      }
      std::lock_guard lock(mu_);
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
  }

  db::Database& db_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable ready_, room_, idle_;
  std::deque<std::string> queue_;
  int busy_ = 0;
  bool done_ = false;
  std::atomic<bool> failed_ = false;
};

// Rows of one table collected into multi-row INSERTs of at most kRows rows.
class Batch {
 public:
  static constexpr size_t kRows = 4000;
  Batch(Writers& w, std::string head) : w_(w), head_(std::move(head)) {}
  ~Batch() { flush(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void add(std::string row) {
    if (n_ == 0)
      sql_ = head_ + " VALUES ";
    else
      sql_ += ',';
    sql_ += row;
    if (++n_ == kRows) flush();
  }
  void flush() {
    if (n_ == 0) return;
    w_.push(std::move(sql_));
    sql_.clear();
    n_ = 0;
  }

 private:
  Writers& w_;
  std::string head_;
  std::string sql_;
  size_t n_ = 0;
};

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  double unit() { return static_cast<double>(next() % 1000000) / 1e6; }
};

int pick(Rng& r, const std::vector<int>& weights) {
  int total = 0;
  for (int w : weights) total += w;
  int x = r.below(total);
  for (size_t i = 0; i < weights.size(); ++i) {
    if (x < weights[i]) return static_cast<int>(i);
    x -= weights[i];
  }
  return 0;
}

const std::vector<std::string> kChannels = {"direct", "organic_search", "referral", "social", "campaign"};
const std::vector<int> kChannelWeights = {40, 30, 15, 10, 5};
const std::vector<std::string> kKeywords = {"web analytics",  "privacy analytics", "self hosted analytics",
                                            "open source",    "pricing",           "cookie free analytics",
                                            "heatmap tool",   "funnel analysis",   "realtime visitors",
                                            "website traffic"};
const std::vector<std::string> kNames = {"signup", "newsletter", "download", "play_video"};
const std::vector<std::string> kDevices = {"desktop", "mobile", "tablet"};
const std::vector<int> kDeviceWeights = {60, 35, 5};
const std::vector<std::string> kBrowsers = {"Chrome", "Safari", "Firefox", "Edge"};
// Visits by local hour of the day.
const std::vector<int> kHourWeights = {2, 1, 1,  1,  1, 2, 3, 5, 7, 9, 10, 10,
                                       9, 9, 10, 10, 9, 8, 8, 8, 7, 6, 4,  3};

struct Site {
  int64_t id = 0;
  double weight = 1;
  int64_t events_a_day = 0;  // above 0: this many a day, whatever the total
  bool custom_events = true;
  std::vector<std::string> paths;
  std::vector<int64_t> path_weights_upto;  // the paths' weights summed up to each path
  std::vector<bool> seen;                  // visitors seen before (is_new_visitor)

  // Paths most viewed first: the p-th (from 0) weighs first / (p + 1), at least 1.
  void add_paths(int n, int64_t first, const std::function<std::string(int)>& name) {
    int64_t sum = 0;
    for (int p = 0; p < n; ++p) {
      paths.push_back(name(p));
      sum += std::max<int64_t>(1, first / (p + 1));
      path_weights_upto.push_back(sum);
    }
  }
  const std::string& pick_path(Rng& r) const {
    const int64_t x = static_cast<int64_t>(r.next() % static_cast<uint64_t>(path_weights_upto.back()));
    const auto it = std::upper_bound(path_weights_upto.begin(), path_weights_upto.end(), x);
    return paths[static_cast<size_t>(it - path_weights_upto.begin())];
  }
};

// The shop of many pages: its catalogue and its events a day (some three per page view).
constexpr int kManyPages = 20000;
constexpr int64_t kManyPagesEventsADay = 31000;

struct Totals {
  int64_t events = 0;
  int64_t sessions = 0;
};

// One site's traffic of one day: sessions until the day's events are reached.
void generate_day(Site& site, int64_t day_start, int64_t until, int64_t target, int day_index,
                  Batch& sessions, std::map<std::string, Batch>& events, Writers& writers, Totals& totals) {
  Rng r(static_cast<uint64_t>(site.id) * 100003 + static_cast<uint64_t>(day_index));
  const int visitors = static_cast<int>(site.seen.size());
  int64_t produced = 0;
  int n = 0;
  while (produced < target) {
    const int hour = pick(r, kHourWeights);
    int64_t t = day_start + hour * 3600 + r.below(3600);
    if (t >= until) continue;
    const int visitor = r.below(visitors);
    const bool is_new = !site.seen[visitor];
    site.seen[visitor] = true;
    const bool bot = r.below(100) < 5;
    const int ch = bot ? -1 : pick(r, kChannelWeights);
    const std::string channel = bot ? "bot" : kChannels[ch];
    const std::string keyword = channel == "organic_search" ? kKeywords[r.below(10)] : "";
    const std::string vid = fmt::format("v{}x{}", site.id, visitor);
    const std::string sid = fmt::format("s{}d{}n{}", site.id, day_index, n++);
    const int pages = std::min(8, 1 + (r.below(100) < 45 ? 0 : 1 + r.below(4)));
    const int64_t start = t;
    std::string landing, exit;
    auto event = [&](const char* type, const std::string& name, const std::string& path,
                     const std::string& props) {
      const std::string table = pipeline::EventTableForUnix(t);
      auto it = events.find(table);
      if (it == events.end()) {
        it = events
                 .try_emplace(
                     table, writers,
                     "INSERT INTO `" + table +
                         "` (site_id, visitor_id, session_id, event_type, event_name, path, url_template, "
                         "channel, search_engine, search_keyword, is_bot, props_json, ts, created_at)")
                 .first;
      }
      it->second.add(fmt::format("({},'{}','{}','{}','{}','{}','{}','{}','{}','{}',{},{},{},{})", site.id,
                                 vid, sid, type, name, path, path, channel, keyword.empty() ? "" : "google",
                                 keyword, bot ? 1 : 0, props.empty() ? "NULL" : "'" + props + "'", t, t));
      ++produced;
    };
    for (int p = 0; p < pages && t < until; ++p) {
      const std::string& path = site.pick_path(r);
      if (p == 0) landing = path;
      exit = path;
      event("pageview", "pageview", path, "");
      const int hb = r.below(4);
      for (int h = 0; h < hb && t + 15 < until; ++h) {
        t += 15;
        event("heartbeat", "heartbeat", path, "");
      }
      if (r.below(100) < 25 && t + 3 < until) {
        t += 3;
        const int el = r.below(12);
        event(
            "click", "click", path,
            fmt::format(
                R"({{"selector":"#el-{}","text":"Item {}","rx":{},"ry":{},"rw":120,"rh":40,"vw":1280,"x":{:.2f},"y":{:.2f}}})",
                el, el, 50 + el * 70, 100 + el * 60, r.unit(), r.unit()));
      }
      if (r.below(100) < 30 && t + 2 < until) {
        t += 2;
        event("scroll", "scroll", path, fmt::format(R"({{"depth":{}}})", 25 * (1 + r.below(4))));
      }
      if (site.custom_events && r.below(100) < 5 && t + 1 < until) {
        t += 1;
        const std::string& name = kNames[r.below(4)];
        event("custom", name, path, "");
      }
      t += 10 + r.below(110);
    }
    const int64_t end = std::min(t, until - 1);
    const uint64_t ip = static_cast<uint64_t>(visitor) * 2654435761u + static_cast<uint64_t>(site.id);
    sessions.add(fmt::format(
        "({},'{}','{}','{}','{}',{},{},{},'{}','{}','{}',{},{},'{:032x}','198.51.{}.*','{}','unknown','{}',{}"
        ",{},{})",
        site.id, vid, sid, landing, exit, pages, std::min<int64_t>(1800, end - start), pages < 2 ? 1 : 0,
        channel, keyword.empty() ? "" : "google", keyword, bot ? 1 : 0, is_new ? 1 : 0, ip, visitor % 250,
        bot ? "bot" : kDevices[pick(r, kDeviceWeights)], kBrowsers[r.below(4)], start, end, end));
    ++totals.sessions;
  }
  totals.events += produced;
}

struct Options {
  int sites = 100;
  int64_t events = 30000000;
  int days = 91;
};

}  // namespace

int profile(const std::string& config, int days);

int generate(int argc, char** argv) {
  Options opt;
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int64_t v = util::parse_int64(argv[i + 1]).value_or(0);
    if (v <= 0) return die("bad value for " + k);
    if (k == "--sites")
      opt.sites = static_cast<int>(v);
    else if (k == "--events")
      opt.events = v;
    else if (k == "--days")
      opt.days = static_cast<int>(v);
    else
      return die("unknown option " + k);
  }
  if (auto c = core::LoadConfig(argv[1]); !c) return die("config: " + c.error().message);
  core::SetProjectRoot(argv[2]);
  auto database = core::InitDB(core::GetConfig().get());
  if (!database) return die("database: " + database.error().message);
  db::Database& db = **database;
  if (auto r = admin::importDatabaseSQL(&db); !r) return die("schema: " + r.error().message);

  // Users own five sites each; every site has its own pages. The two sites of their own come
  // last, each with a user of its own.
  Rng setup(7);
  std::vector<Site> sites(static_cast<size_t>(opt.sites) + 2);
  Site& many_pages = sites[static_cast<size_t>(opt.sites)];
  Site& no_events = sites[static_cast<size_t>(opt.sites) + 1];
  std::string logins;
  double weight_sum = 0;
  const int users = (opt.sites + 4) / 5 + 2;
  for (int u = 1; u <= users; ++u) {
    auto done = db.raw_pool().exec_text(fmt::format(
        "INSERT INTO zb_users (id, username, max_sites, max_events_month) VALUES ({}, 'bench{}', 10, 0)", u,
        u));
    if (!done) return die("users: " + done.error().message);
  }
  std::vector<std::string> tokens(static_cast<size_t>(users) + 1);
  for (int u = 1; u <= users; ++u) {
    auto token = core::touchUserLoginToken(u);
    if (!token) return die("login token: " + token.error().message);
    tokens[static_cast<size_t>(u)] = *token;
  }
  for (size_t i = 0; i < sites.size(); ++i) {
    Site& s = sites[i];
    s.id = static_cast<int64_t>(i) + 1;
    s.weight = 0.5 + setup.unit();
    int user = static_cast<int>(i) / 5 + 1;
    if (&s == &many_pages) {
      s.events_a_day = kManyPagesEventsADay;
      s.add_paths(kManyPages, 4000000, [](int p) { return fmt::format("/shop/item-{}", p); });
      user = users - 1;
    } else {
      weight_sum += s.weight;
      s.add_paths(40, 400, [](int p) {
        return p == 0 ? std::string("/") : fmt::format("/section-{}/page-{}", p % 6, p);
      });
    }
    if (&s == &no_events) {
      s.custom_events = false;
      user = users;
    }
    auto done = db.raw_pool().exec_text(fmt::format(
        "INSERT INTO zb_sites (id, user_id, site_key, name, domain, created_at) VALUES ({}, {}, 'bk_{:03d}', "
        "'Bench site {}', 'site{}.example', 1700000000)",
        s.id, user, s.id, s.id, s.id));
    if (!done) return die("sites: " + done.error().message);
    auto ref = sites::EncodeSiteRef(s.id);
    if (!ref) return die("site ref: " + ref.error().message);
    const std::string line = fmt::format("{} {} {}\n", user, tokens[static_cast<size_t>(user)], *ref);
    const std::string file = &s == &many_pages  ? std::string(argv[3]) + ".many-pages"
                             : &s == &no_events ? std::string(argv[3]) + ".no-events"
                                                : std::string();
    if (file.empty()) {
      logins += line;
    } else if (auto w = util::write_file(file, line); !w) {
      return die("logins: " + w.error().message);
    }
  }
  if (auto w = util::write_file(argv[3], logins); !w) return die("logins: " + w.error().message);

  const int64_t now = pipeline::now_unix();
  const int64_t today = pipeline::local_midnight(now);
  // Today counts for the part of it that has passed.
  const double days_of_traffic = opt.days - 1 + static_cast<double>(now - today) / 86400;
  const double per_day = static_cast<double>(opt.events) / days_of_traffic / weight_sum;
  auto events_a_day = [&](const Site& s) {
    return s.events_a_day > 0 ? static_cast<double>(s.events_a_day) : per_day * s.weight;
  };
  for (auto& s : sites) s.seen.assign(static_cast<size_t>(std::max(200.0, events_a_day(s) * 0.9)), false);

  Totals totals;
  const auto t0 = std::chrono::steady_clock::now();
  double load_s = 0, rollup_s = 0;
  // Chunks of three days ending with today alone: [..., d-3..d-1, today].
  std::vector<std::pair<int, int>> chunks;  // (first day back, last day back)
  chunks.push_back({0, 0});
  for (int back = 1; back < opt.days; back += 3) chunks.push_back({std::min(opt.days - 1, back + 2), back});
  std::reverse(chunks.begin(), chunks.end());
  for (const auto& [first_back, last_back] : chunks) {
    const auto tl = std::chrono::steady_clock::now();
    {
      Writers writers(db, 4);
      {
        Batch session_rows(
            writers,
            "INSERT INTO zb_sessions (site_id, visitor_id, session_id, landing_path, exit_path, "
            "page_count, duration_sec, bounce, channel, search_engine, search_keyword, is_bot, "
            "is_new_visitor, ip_hash, ip_masked, device, os, browser, started_at, ended_at, "
            "last_heartbeat_at)");
        std::map<std::string, Batch> event_rows;
        for (int back = first_back; back >= last_back; --back) {
          const int64_t start = pipeline::add_local_days(today, -back);
          const int64_t end = back == 0 ? now : pipeline::add_local_days(start, 1);
          const double day_share = back == 0 ? static_cast<double>(now - start) / 86400 : 1.0;
          const double weekday = 1 + 0.15 * std::sin(back * 0.9);
          const std::string table = pipeline::EventTableForUnix(start);
          if (auto e = pipeline::EnsureEventTable(db, table); !e)
            return die("event table: " + e.error().message);
          if (auto e = pipeline::EnsureEventTable(db, pipeline::EventTableForUnix(end - 1)); !e)
            return die("event table: " + e.error().message);
          for (auto& s : sites) {
            const auto target = static_cast<int64_t>(events_a_day(s) * weekday * day_share);
            generate_day(s, start, end, target, opt.days - back, session_rows, event_rows, writers, totals);
          }
        }
      }
      writers.drain();
      writers.finish();
      if (writers.failed()) return die("inserts failed");
    }
    load_s += seconds_since(tl);
    const auto ta = std::chrono::steady_clock::now();
    const int64_t last_day = pipeline::add_local_days(today, -last_back);
    if (last_back == 0) {
      if (now - today > 2 * 3600) pipeline::aggregate_pass(db, today + 2 * 3600);
      pipeline::aggregate_pass(db, now);
    } else {
      pipeline::aggregate_pass(db, pipeline::add_local_days(last_day, 1) - 1);
    }
    rollup_s += seconds_since(ta);
    std::cerr << fmt::format(
                     "reports_fixture: day {} of {}: {} events, {} sessions ({:.0f} s loading, {:.0f} s "
                     "rolling up)",
                     opt.days - last_back, opt.days, totals.events, totals.sessions, load_s, rollup_s)
              << std::endl;
  }
  // The month's usage of every user, as the collection endpoint counts it.
  auto usage = db.raw_pool().exec_text(
      "INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count) SELECT s.user_id, s.id, '" +
      pipeline::local_month_key(now) + "', 1000 FROM zb_sites s");
  if (!usage) return die("usage: " + usage.error().message);
  std::cout
      << fmt::format(
             "{} events, {} sessions, {} sites, {} days in {:.0f} s ({:.0f} s loading, {:.0f} s roll-ups)",
             totals.events, totals.sessions, opt.sites, opt.days, seconds_since(t0), load_s, rollup_s)
      << std::endl;
  if (auto c = core::CloseDB(); !c) return die("close: " + c.error().message);
  return 0;
}

// The database of the configuration, with its sites (the columns named), for the modes that
// read an existing fixture; an error message when either fails.
struct Fixture {
  db::Database* db = nullptr;
  db::Rows sites;
  std::string error;
};
Fixture open_fixture(const std::string& config, std::string_view columns) {
  Fixture f;
  if (auto c = core::LoadConfig(config); !c) {
    f.error = "config: " + c.error().message;
    return f;
  }
  auto database = core::InitDB(core::GetConfig().get());
  if (!database) {
    f.error = "database: " + database.error().message;
    return f;
  }
  auto rows = (*database)->GetAllPrepared(fmt::format("SELECT {} FROM zb_sites ORDER BY id", columns));
  if (!rows) {
    f.error = "sites: " + rows.error().message;
    return f;
  }
  f.db = database->get();
  f.sites = std::move(*rows);
  return f;
}

int session_dims(const std::string& config, int days) {
  Fixture fixture = open_fixture(config, "id");
  if (!fixture.error.empty()) return die(fixture.error);
  db::Database& db = *fixture.db;
  const db::Rows* rows = &fixture.sites;
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t now = pipeline::now_unix();
  for (const auto& r : *rows) {
    const int64_t site = db::toInt64(r["id"]);
    auto zone = pipeline::load_site_zone(db, site);
    if (!zone) return die("zone: " + zone.error().message);
    const int64_t today = pipeline::local_midnight(zone->get(), now);
    for (int back = 0; back < days; ++back) {
      const pipeline::DayWindow day =
          pipeline::dayWindow(pipeline::add_local_days(zone->get(), today, -back), zone->get());
      // The event kinds keep their stored rows.
      pipeline::write_dims(db, site, day, std::unexpected(Error{"not counted again"}));
    }
  }
  std::cerr << fmt::format("reports_fixture: session kinds of {} sites and {} days in {:.0f} s", rows->size(),
                           days, seconds_since(t0))
            << std::endl;
  if (auto c = core::CloseDB(); !c) return die("close: " + c.error().message);
  return 0;
}

// The weekly and monthly ranking rows of the site's weeks and months that ended before its today
// (the roll-up's own once it writes them), with their marks for every dimension type.
constexpr std::string_view kDropPeriods = "DELETE FROM zb_stats_dim_period WHERE site_id = ?";
constexpr std::string_view kSumPeriod = R"sql(
INSERT INTO zb_stats_dim_period (site_id, dim_type, period, start_day, dim_key, pv, uv)
SELECT site_id, dim_type, ?, ?, dim_key, SUM(pv), SUM(uv) FROM zb_stats_dim_daily
WHERE site_id = ? AND day >= ? AND day <= ?
GROUP BY dim_type, dim_key)sql";
constexpr std::string_view kMarkPeriod = R"sql(
INSERT INTO zb_stats_dim_period (site_id, dim_type, period, start_day, dim_key, pv, uv)
VALUES (?, '*', ?, ?, ?, 0, 0))sql";
constexpr std::string_view kTypes = "SELECT DISTINCT dim_type FROM zb_stats_dim_daily";
constexpr std::string_view kFirstDay = "SELECT MIN(day) FROM zb_stats_dim_daily WHERE site_id = ?";

int periods(const std::string& config) {
  Fixture fixture = open_fixture(config, "id");
  if (!fixture.error.empty()) return die(fixture.error);
  db::Database& db = *fixture.db;
  const db::Rows* rows = &fixture.sites;
  // Every type some site of the fixture has rows of: a site without rows of a type has its ranking
  // of that type counted and empty, as the roll-up would mark it.
  auto type_rows = db.GetAllPrepared(kTypes);
  if (!type_rows) return die("types: " + type_rows.error().message);
  std::vector<std::string> types;
  for (const auto& t : *type_rows) types.push_back(db::toStr(t["dim_type"]));
  const auto t0 = std::chrono::steady_clock::now();
  size_t written = 0;
  for (const auto& r : *rows) {
    const int64_t site = db::toInt64(r["id"]);
    auto zone = pipeline::load_site_zone(db, site);
    if (!zone) return die("zone: " + zone.error().message);
    const std::string today = pipeline::local_day_text(zone->get(), pipeline::now_unix());
    auto first = db.GetOnePrepared(kFirstDay, {site});
    if (!first) return die("first day: " + first.error().message);
    if (auto d = db.DeletePrepared(kDropPeriods, {site}); !d) return die("periods: " + d.error().message);
    if (!*first || db::toStr(**first).empty()) continue;
    // Every month and every week that lies wholly inside [first day, today).
    const std::string last = reports::add_days(today, -1);
    for (char kind : {'m', 'w'}) {
      for (const reports::RangePart& b : reports::split_range(
               db::toStr(**first), last, [kind](const reports::RangePart& p) { return p.period == kind; })) {
        if (b.period == 'd') continue;
        const std::string period(1, b.period);
        if (auto d = db.InsertPrepared(kSumPeriod, {period, b.first, site, b.first, b.last}); !d)
          return die("periods: " + d.error().message);
        for (const auto& type : types)
          if (auto d = db.InsertPrepared(kMarkPeriod, {site, period, b.first, type}); !d)
            return die("period marks: " + d.error().message);
        ++written;
      }
    }
  }
  std::cerr << fmt::format("reports_fixture: {} weeks and months of {} sites in {:.0f} s", written,
                           rows->size(), seconds_since(t0))
            << std::endl;
  if (auto c = core::CloseDB(); !c) return die("close: " + c.error().message);
  return 0;
}

// One query of the dashboard API, timed over every site.
struct Timed {
  std::string name;
  std::function<bool(db::Database&, int64_t site, int64_t user)> run;
  std::vector<double> ms;
};

// Runs every query for every site twice (the first pass warms the caches) and keeps the times of
// the second; answers the query and site that failed, empty when none did.
std::string time_queries(db::Database& db, const db::Rows& sites, std::vector<Timed>& queries) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& r : sites) {
      const int64_t site = db::toInt64(r["id"]), user = db::toInt64(r["user_id"]);
      for (auto& q : queries) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!q.run(db, site, user)) return fmt::format("{} of site {}", q.name, site);
        if (pass == 1) q.ms.push_back(seconds_since(t0) * 1000);
      }
    }
  }
  return {};
}

int profile(const std::string& config, int days) {
  Fixture fixture = open_fixture(config, "id, user_id");
  if (!fixture.error.empty()) return die(fixture.error);
  db::Database& db = *fixture.db;
  const db::Rows* rows = &fixture.sites;
  const int64_t now = pipeline::now_unix();
  const std::string today = pipeline::local_day_text(now);
  const std::string first = pipeline::local_day_text(pipeline::add_local_days(now, -(days - 1)));
  const auto [start, end] = sites::dayRangeUnix(first, today);
  const std::string yesterday = pipeline::local_day_text(pipeline::add_local_days(now, -1));
  const auto [day_start, day_end] = sites::dayRangeUnix(yesterday, yesterday);
  const std::string range = fmt::format("{} days", days);
  std::string last_error;
  auto ok = [&last_error](const auto& r) {
    if (!r) last_error = r.error().message;
    return r.has_value();
  };
  std::vector<Timed> queries = {
      {"site list (context)",
       [&](db::Database& d, int64_t, int64_t u) { return ok(sites::list_user_sites(d, u)); }},
      {"owned site (context)",
       [&](db::Database& d, int64_t s, int64_t u) { return ok(sites::find_owned_site(d, u, s)); }},
      {"roll-up daily totals, " + range,
       [&](db::Database& d, int64_t s, int64_t) {
         return ok(reports::daily_totals(d, s, first, today, true));
       }},
      {"live session totals, " + range,
       [&](db::Database& d, int64_t s, int64_t) {
         return ok(reports::live_session_totals(d, s, start, end, true));
       }},
      {"live event totals, " + range,
       [&](db::Database& d, int64_t s, int64_t) {
         return ok(reports::live_event_totals(d, s, start, end, true));
       }},
      {"usage (three queries)",
       [&](db::Database& d, int64_t, int64_t u) {
         return ok(sites::user_limits(d, u)) && ok(sites::live_site_count(d, u)) &&
                ok(sites::month_event_count(d, u, pipeline::local_month_key(now)));
       }},
      {"roll-up daily totals, one day",
       [&](db::Database& d, int64_t s, int64_t) {
         return ok(reports::daily_totals(d, s, yesterday, yesterday, true));
       }},
      {"live session totals, one day",
       [&](db::Database& d, int64_t s, int64_t) {
         return ok(reports::live_session_totals(d, s, day_start, day_end, true));
       }},
      {"live event totals, one day",
       [&](db::Database& d, int64_t s, int64_t) {
         return ok(reports::live_event_totals(d, s, day_start, day_end, true));
       }},
      {"hourly trend (three queries), one day",
       [&](db::Database& d, int64_t s, int64_t) {
         return ok(reports::hourly_rows(d, s, day_start, day_end, true)) &&
                ok(reports::live_events_by_hour(d, s, day_start, day_end, true)) &&
                ok(reports::live_sessions_by_hour(d, s, day_start, day_end, true));
       }},
      {"device split (page), " + range,
       [&](db::Database& d, int64_t s, int64_t) {
         return !reports::load_devices(reports::report_scope(&d, s, first, today, true), 8).empty();
       }},
  };
  const size_t day_queries_end = queries.size() - 1;  // the last is the page's own
  // The rankings of the sources, pages and events pages for the range, each as the page reads it.
  auto ranking = [&](std::string base, int64_t limit) {
    return Timed{fmt::format("{} ranking, {}", base, range),
                 [&, base, limit](db::Database& d, int64_t s, int64_t) {
                   reports::load_dim(reports::report_scope(&d, s, first, today, true), base, limit);
                   return true;
                 },
                 {}};
  };
  std::vector<Timed> rankings = {ranking("page", 50),   ranking("entry", 30),          ranking("exit", 30),
                                 ranking("channel", 0), ranking("search_keyword", 50), ranking("event", 100)};
  for (auto* list : {&queries, &rankings}) {
    if (auto failed = time_queries(db, *rows, *list); !failed.empty()) return die(failed + ": " + last_error);
  }
  double total_range = 0, total_day = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    double sum = 0;
    for (double v : queries[i].ms) sum += v;
    if (i < day_queries_end) (i < 6 ? total_range : total_day) += sum;
  }
  for (size_t i = 0; i < queries.size(); ++i) {
    auto& q = queries[i];
    std::sort(q.ms.begin(), q.ms.end());
    double sum = 0;
    for (double v : q.ms) sum += v;
    const double p99 = q.ms[std::min(q.ms.size() - 1, q.ms.size() * 99 / 100)];
    const double share = i < day_queries_end ? 100 * sum / (i < 6 ? total_range : total_day) : 0;
    if (i == 0) std::cout << "dashboard API, " << range << ", database time per query and site:\n";
    if (i == 6) std::cout << "dashboard API, one day, besides context and usage:\n";
    if (i == day_queries_end) std::cout << "dashboard page, besides the API:\n";
    std::cout << fmt::format(
        "  {:<38} mean {:7.1f} ms  p99 {:7.1f} ms  {:3.0f}% of its request's database time\n", q.name,
        sum / static_cast<double>(q.ms.size()), p99, share);
  }
  std::cout << "ranking pages (sources: channel and search_keyword; pages: page, entry, exit; events: "
               "event), database time per query and site:\n";
  for (auto& q : rankings) {
    std::sort(q.ms.begin(), q.ms.end());
    double sum = 0;
    for (double v : q.ms) sum += v;
    std::cout << fmt::format("  {:<38} mean {:7.1f} ms  p99 {:7.1f} ms\n", q.name,
                             sum / static_cast<double>(q.ms.size()),
                             q.ms[std::min(q.ms.size() - 1, q.ms.size() * 99 / 100)]);
  }
  if (auto c = core::CloseDB(); !c) return die("close: " + c.error().message);
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc >= 5) return generate(argc - 1, argv + 1);
  if (mode == "session-dims" && argc == 4)
    return session_dims(argv[2], static_cast<int>(util::parse_int64(argv[3]).value_or(91)));
  if (mode == "periods" && argc == 3) return periods(argv[2]);
  if (mode == "profile" && argc == 4)
    return profile(argv[2], static_cast<int>(util::parse_int64(argv[3]).value_or(91)));
  return die(
      "usage: zb_bench_reports_fixture generate CONFIG SOURCE_DIR LOGINS_FILE [--sites N] [--events N] "
      "[--days N] | session-dims CONFIG DAYS | periods CONFIG | profile CONFIG DAYS");
}
