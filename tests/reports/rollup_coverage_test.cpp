// The reports read the days the roll-up has closed (and today, while the roll-up is current) from
// its rows alone and count only the rest live. Held against the rule that counted the whole range live (and
// took the larger count), on ten days of one site's traffic in several states of the roll-up: current,
// lagging behind today, stopped for days, never run, and with late events stored for closed days.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "db/transaction.h"
#include "pipeline/rollup/aggregator.h"
#include "pipeline/rollup_state.h"
#include "reports/events_store.h"
#include "reports/range_stats.h"
#include "reports/rankings.h"
#include "reports/report_data.h"
#include "reports/report_scope.h"
#include "reports/sessions_store.h"
#include "reports/stats_store.h"
#include "reports_fixture.h"
#include "sites/day_range.h"

namespace zb::reports {
namespace {

using reports_testing::Ev;
using reports_testing::Sess;

// The figures of the rule that counted the whole range live, built from the same stores.
DashboardKPI whole_range_kpi(db::Database& database, int64_t site, const std::string& from,
                             const std::string& to) {
  DashboardKPI k;
  double bounce = 0;
  auto sum = daily_totals(database, site, from, to, true);
  EXPECT_TRUE(sum) << (sum ? "" : sum.error().message);
  if (sum) {
    k.pv = toInt64Any(sum->get("pv"));
    k.uv = toInt64Any(sum->get("uv"));
    k.ip = toInt64Any(sum->get("ip"));
    k.sessions = toInt64Any(sum->get("sessions"));
    k.new_visitors = toInt64Any(sum->get("new_visitors"));
    k.returning_visitors = toInt64Any(sum->get("returning_visitors"));
    if (k.sessions > 0) {
      bounce = toFloatAny(sum->get("bounce_weighted")) / static_cast<double>(k.sessions);
      k.avg_duration = toFloatAny(sum->get("duration_weighted")) / static_cast<double>(k.sessions);
    }
  }
  const auto [start, end] = sites::dayRangeUnix(from, to);
  const rangeLiveStats live = loadLiveRangeStats(&database, site, start, end, true);
  EXPECT_TRUE(live.OK);
  k.pv = std::max(k.pv, live.PV);
  k.uv = std::max(k.uv, live.UV);
  k.ip = std::max(k.ip, live.IP);
  if (live.Sessions > k.sessions) {
    k.sessions = live.Sessions;
    bounce = static_cast<double>(live.Bounces) / static_cast<double>(live.Sessions);
    k.avg_duration = live.AvgDuration;
  }
  k.new_visitors = std::max(k.new_visitors, live.NewVisitors);
  k.returning_visitors = std::max(k.returning_visitors, std::max<int64_t>(0, k.sessions - k.new_visitors));
  k.bounce_rate = formatBounceRatePct(bounce);
  return k;
}

// The trends of that rule: every stored row merged with the live rows of the whole window.
std::map<std::string, DailyTrendRow> whole_range_days(db::Database& database, int64_t site,
                                                      const std::string& from, const std::string& to) {
  std::map<std::string, DailyTrendRow> days;
  auto merge = [&](const Result<db::Rows>& rows, bool pv_uv, bool ip) {
    ASSERT_TRUE(rows) << rows.error().message;
    for (const auto& r : *rows) {
      DailyTrendRow& d = days[toDayStr(r["day"])];
      d.day = toDayStr(r["day"]);
      if (pv_uv) {
        d.pv = std::max(d.pv, toInt64Any(r["pv"]));
        d.uv = std::max(d.uv, toInt64Any(r["uv"]));
      }
      if (ip) d.ip = std::max(d.ip, toInt64Any(r["ip"]));
      d.sessions = std::max(d.sessions, toInt64Any(r["sessions"]));
    }
  };
  const auto [start, end] = sites::dayRangeUnix(from, to);
  merge(daily_rows(database, site, from, to, true), true, true);
  merge(live_events_by_day(database, site, start, end, true), true, false);
  merge(live_sessions_by_day(database, site, start, end, true), false, true);
  return days;
}

std::map<int64_t, HourlyTrendRow> whole_day_hours(db::Database& database, int64_t site,
                                                  const std::string& day) {
  std::map<int64_t, HourlyTrendRow> hours;
  auto merge = [&](const Result<db::Rows>& rows, bool uv, bool ip) {
    ASSERT_TRUE(rows) << rows.error().message;
    for (const auto& r : *rows) {
      HourlyTrendRow& h = hours[toInt64Any(r["hour_ts"])];
      h.hour_ts = toInt64Any(r["hour_ts"]);
      h.pv = std::max(h.pv, toInt64Any(r["pv"]));
      if (uv) h.uv_approx = std::max(h.uv_approx, toInt64Any(r["uv_approx"]));
      if (ip) h.ip_approx = std::max(h.ip_approx, toInt64Any(r["ip_approx"]));
      h.sessions = std::max(h.sessions, toInt64Any(r["sessions"]));
    }
  };
  const auto [start, end] = sites::dayRangeUnix(day, day);
  merge(hourly_rows(database, site, start, end, true), true, true);
  merge(live_events_by_hour(database, site, start, end, true), true, false);
  merge(live_sessions_by_hour(database, site, start, end, true), false, false);
  return hours;
}

std::string shown(const DashboardKPI& k) {
  return fmt::format("pv={} uv={} ip={} sessions={} bounce={} duration={:.4f} new={} returning={}", k.pv,
                     k.uv, k.ip, k.sessions, k.bounce_rate, k.avg_duration, k.new_visitors,
                     k.returning_visitors);
}
std::vector<std::string> shown(const std::vector<DailyTrendRow>& rows) {
  std::vector<std::string> out;
  for (const auto& d : rows)
    out.push_back(fmt::format("{} {} {} {} {}", d.day, d.pv, d.uv, d.ip, d.sessions));
  return out;
}
std::vector<std::string> shown(const std::map<std::string, DailyTrendRow>& rows) {
  std::vector<DailyTrendRow> list;
  for (const auto& [_, d] : rows) list.push_back(d);
  return shown(list);
}
std::vector<std::string> shown(const std::vector<HourlyTrendRow>& rows) {
  std::vector<std::string> out;
  for (const auto& h : rows)
    out.push_back(fmt::format("{} {} {} {} {}", h.hour_ts, h.pv, h.uv_approx, h.ip_approx, h.sessions));
  return out;
}
std::vector<std::string> shown(const std::map<int64_t, HourlyTrendRow>& rows) {
  std::vector<HourlyTrendRow> list;
  for (const auto& [_, h] : rows) list.push_back(h);
  return shown(list);
}

class RollupCoverageTest : public reports_testing::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    if (HasFatalFailure()) return;
    t0_ = pipeline::local_midnight(pipeline::now_unix());
    now_ = t0_ + 12 * 3600;
    site_ = aliceSite;
    // Ten days of traffic: visitors come back on other days (so distinct visitors over the range
    // are fewer than the days' sums), sessions of one and of two page views, some by new visitors,
    // addresses shared between sessions.
    for (int back = 9; back >= 0; --back) {
      const int64_t day = pipeline::add_local_days(t0_, -back);
      for (int i = 0; i < 3 + back % 3; ++i) {
        const std::string sid = fmt::format("s{}-{}", back, i);
        const std::string vid = fmt::format("v{}", (back + i) % 4);
        const int64_t start = day + (2 + 2 * i) * 3600 + 60 * back;
        const int pages = 1 + i % 2;
        traffic_.push_back({start, [=, this] {
                              session({.site = site_,
                                       .sid = sid,
                                       .started = start,
                                       .vid = vid,
                                       .pages = pages,
                                       .duration = 10 * i,
                                       .is_new = i == 0,
                                       .ip_hash = fmt::format("h{}", i % 3)});
                            }});
        for (int p = 0; p < pages; ++p)
          traffic_.push_back({start + 60 * p, [=, this] {
                                event({.site = site_,
                                       .ts = start + 60 * p,
                                       .vid = vid,
                                       .sid = sid,
                                       .path = fmt::format("/p{}", p)});
                              }});
      }
    }
    std::stable_sort(traffic_.begin(), traffic_.end(),
                     [](const Stored& a, const Stored& b) { return a.ts < b.ts; });
  }

  struct Stored {
    int64_t ts;
    std::function<void()> write;
  };

  // Stores the fixture's traffic of [from, before).
  void store(int64_t from, int64_t before) {
    for (const Stored& s : traffic_) {
      if (s.ts >= from && s.ts < before) s.write();
    }
  }

  // Passes at `at` until the site's days are closed up to that day.
  void roll_up_to(int64_t at) {
    const std::string day = pipeline::local_day_text(at);
    for (int pass = 0; pass < 10; ++pass) {
      pipeline::aggregate_pass(*db, at);
      auto state = pipeline::load_rollup_site_state(*db, site_);
      ASSERT_TRUE(state) << state.error().message;
      if (state->closed_before == day && state->marks.empty()) return;
    }
    FAIL() << "the roll-up did not close the days before " << day;
  }

  std::string day(int back) const { return pipeline::local_day_text(pipeline::add_local_days(t0_, -back)); }

  // The ranges and days every state is read over: the whole fixture, the closed part alone, one
  // past day, today.
  struct Reading {
    std::vector<DashboardKPI> kpis;
    std::vector<std::vector<std::string>> days, hours;
  };
  std::vector<std::pair<std::string, std::string>> ranges() const {
    return {{day(9), day(0)}, {day(9), day(2)}, {day(5), day(5)}, {day(1), day(0)}, {day(0), day(0)}};
  }
  std::vector<std::string> hour_days() const { return {day(0), day(1), day(5), day(9)}; }

  Reading new_rule() {
    Reading r;
    for (const auto& [from, to] : ranges()) {
      r.kpis.push_back(resolveDashboardKPI(db.get(), site_, from, to, true, nullptr, now_));
      r.days.push_back(shown(loadDailyTrend(db.get(), site_, from, to, true, nullptr, now_)));
    }
    for (const auto& d : hour_days())
      r.hours.push_back(shown(loadHourlyTrend(db.get(), site_, d, true, nullptr, now_)));
    return r;
  }
  Reading old_rule() {
    Reading r;
    for (const auto& [from, to] : ranges()) {
      r.kpis.push_back(whole_range_kpi(*db, site_, from, to));
      r.days.push_back(shown(whole_range_days(*db, site_, from, to)));
    }
    for (const auto& d : hour_days()) r.hours.push_back(shown(whole_day_hours(*db, site_, d)));
    return r;
  }

  // The trends always agree, and so do the figures that add up over days (page views, sessions,
  // new visitors); with `all`, every figure.
  static void expect_equal(const Reading& mine, const Reading& theirs, bool all, const std::string& what) {
    SCOPED_TRACE(what);
    for (size_t i = 0; i < mine.kpis.size(); ++i) {
      const DashboardKPI &a = mine.kpis[i], &b = theirs.kpis[i];
      if (all) {
        EXPECT_EQ(shown(a), shown(b)) << "range " << i;
        continue;
      }
      EXPECT_EQ(a.pv, b.pv) << "range " << i;
      EXPECT_EQ(a.sessions, b.sessions) << "range " << i;
      EXPECT_EQ(a.new_visitors, b.new_visitors) << "range " << i;
    }
    EXPECT_EQ(mine.days, theirs.days);
    EXPECT_EQ(mine.hours, theirs.hours);
  }

  // Distinct visitors and addresses over several days: at least what the whole-range rule shows
  // now, at most what it shows once the roll-up has caught up.
  static void expect_between(const Reading& low, const Reading& mine, const Reading& high) {
    for (size_t i = 0; i < mine.kpis.size(); ++i) {
      EXPECT_LE(low.kpis[i].uv, mine.kpis[i].uv) << "range " << i;
      EXPECT_LE(mine.kpis[i].uv, high.kpis[i].uv) << "range " << i;
      EXPECT_LE(low.kpis[i].ip, mine.kpis[i].ip) << "range " << i;
      EXPECT_LE(mine.kpis[i].ip, high.kpis[i].ip) << "range " << i;
    }
  }

  // The state's readings against the whole-range rule's, now and once the roll-up has caught up.
  void check(bool all_equal, const std::string& what) {
    const Reading mine = new_rule(), theirs = old_rule();
    expect_equal(mine, theirs, all_equal, what);
    roll_up_to(now_);
    if (HasFatalFailure()) return;
    const Reading caught_up = old_rule();
    expect_equal(new_rule(), caught_up, true, what + ", caught up");
    expect_between(theirs, mine, caught_up);
  }

  int64_t t0_ = 0, now_ = 0, site_ = 0;
  std::vector<Stored> traffic_;
};

TEST_F(RollupCoverageTest, CurrentRollUp) {
  store(0, now_);
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());
  check(true, "current");
}

// While the roll-up is current, today comes from its rows alone (every hour of it included):
// an event stored after the pass waits for the next one. Once the roll-up is older than its
// currency, or stamped later than now, today is counted live again.
TEST_F(RollupCoverageTest, TodayFromACurrentRollUp) {
  store(0, now_);
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());
  struct Figures {
    int64_t kpi = 0, day = 0, hours = 0;
  };
  auto today_pv = [&](int64_t at) {
    Figures f;
    f.kpi = resolveDashboardKPI(db.get(), site_, day(0), day(0), true, nullptr, at).pv;
    for (const auto& d : loadDailyTrend(db.get(), site_, day(0), day(0), true, nullptr, at)) f.day += d.pv;
    for (const auto& h : loadHourlyTrend(db.get(), site_, day(0), true, nullptr, at)) f.hours += h.pv;
    return f;
  };
  const Figures rolled = today_pv(now_);
  ASSERT_GT(rolled.kpi, 0);
  EXPECT_EQ(rolled.day, rolled.kpi);
  EXPECT_EQ(rolled.hours, rolled.kpi);
  event({.site = site_, .ts = now_ - 30, .vid = "after", .sid = "after", .path = "/after"});
  struct Case {
    const char* name;
    int64_t at;
    int64_t pv;
  };
  const std::vector<Case> cases = {
      {"current", now_ + 60, rolled.kpi},
      {"current to its last second", now_ + pipeline::kRollupCurrentFor, rolled.kpi},
      {"older than its currency", now_ + pipeline::kRollupCurrentFor + 1, rolled.kpi + 1},
      {"stamped later than now", now_ - 60, rolled.kpi + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Figures f = today_pv(c.at);
    EXPECT_EQ(f.kpi, c.pv);
    EXPECT_EQ(f.day, c.pv);
    EXPECT_EQ(f.hours, c.pv);
  }
}

TEST_F(RollupCoverageTest, RollUpLagsBehindToday) {
  store(0, now_ - 5 * 3600);
  roll_up_to(now_ - 5 * 3600);
  ASSERT_FALSE(HasFatalFailure());
  store(now_ - 5 * 3600, now_);
  check(false, "lagging");
}

TEST_F(RollupCoverageTest, RollUpStoppedForDays) {
  const int64_t stopped = pipeline::add_local_days(t0_, -4) + 12 * 3600;
  store(0, stopped);
  roll_up_to(stopped);
  ASSERT_FALSE(HasFatalFailure());
  store(stopped, now_);
  check(false, "stopped four days ago");
}

TEST_F(RollupCoverageTest, RollUpNeverRanForANewSite) {
  store(0, now_);
  check(true, "never rolled up");
}

TEST_F(RollupCoverageTest, LateEventsOfClosedDays) {
  store(0, now_);
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());
  // A visitor of another day comes to closed days; the store marks them (as the intake does).
  for (int back : {5, 1}) {
    const int64_t ts = pipeline::add_local_days(t0_, -back) + 20 * 3600;
    event({.site = site_, .ts = ts, .vid = "late", .sid = fmt::format("late{}", back)});
    session(
        {.site = site_, .sid = fmt::format("late{}", back), .started = ts, .vid = "late", .ip_hash = "hl"});
    auto marked = db::in_transaction(db->raw_pool(), [&](db::Tx& tx) {
      return pipeline::mark_late_days(tx, std::set<std::pair<int64_t, std::string>>{{site_, day(back)}});
    });
    ASSERT_TRUE(marked) << marked.error().message;
  }
  check(false, "late events");
  // The pass counted the marked days again and cleared their marks.
  auto state = pipeline::load_rollup_site_state(*db, site_);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->marks.empty());
  EXPECT_EQ(resolveDashboardKPI(db.get(), site_, day(5), day(5), true).pv,
            whole_range_kpi(*db, site_, day(5), day(5)).pv);
}

// The device split over a range, as "device sessions" in the split's order, and the session
// rows' split of the same range and flavour, each key once, in byte order.
std::vector<std::string> shown(const std::vector<RankRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(fmt::format("{} {}", r.dim_key, r.pv));
  return out;
}
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The dashboard's device split reads the roll-up's device rows and gives what the session rows
// give: sessions per device ("unknown" for none), bots in or out, at most eight, most first;
// days before the first day the roll-up holds devices for (an installation that counted
// devices only from the session rows until then) still come from the session rows.
TEST_F(RollupCoverageTest, DeviceSplitFromTheRollUpIsTheSessionRowsSplit) {
  store(0, now_);
  const std::vector<std::string> devices = {"desktop", "mobile", "tablet", "",       "tv",
                                            "console", "watch",  "car",    "fridge", "glasses"};
  for (int back = 9; back >= 0; --back) {
    const int64_t day_start = pipeline::add_local_days(t0_, -back);
    for (int i = 0; i < 12; ++i) {
      const int64_t started = day_start + 3600 + 300 * i;
      if (started >= now_) continue;
      session({.site = site_,
               .sid = fmt::format("d{}-{}", back, i),
               .started = started,
               .vid = fmt::format("dv{}", i % 5),
               .bot = i % 4 == 3,
               .device = devices[static_cast<size_t>((i * i + back) % 10)]});
    }
  }
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());

  auto raw = [&](const ReportScope& s, int64_t limit) {
    auto rows = device_split(*db, site_, s.start, s.end, s.exclude_bots, limit);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? shown(rank_rows(*rows)) : std::vector<std::string>{};
  };
  auto expect_same = [&](const std::string& what) {
    for (const auto& [from, to] : ranges()) {
      for (bool exclude_bots : {true, false}) {
        SCOPED_TRACE(fmt::format("{}: {}..{} bots excluded {}", what, from, to, exclude_bots));
        const ReportScope s = report_scope(db.get(), site_, from, to, exclude_bots);
        const std::vector<RankRow> split = load_devices(s, 8);
        EXPECT_EQ(sorted(shown(load_devices(s, 0))), sorted(raw(s, 100)));
        ASSERT_LE(split.size(), 8u);
        for (size_t i = 1; i < split.size(); ++i) EXPECT_GE(split[i - 1].pv, split[i].pv);
        // The eight shown are eight of the most: none left out has more sessions.
        const std::vector<std::string> all = raw(s, 100);
        if (all.size() > 8) EXPECT_LE(std::stoll(all[8].substr(all[8].rfind(' ') + 1)), split.back().pv);
      }
    }
  };
  expect_same("rolled up");
  const std::vector<std::string> whole =
      sorted(shown(load_devices(report_scope(db.get(), site_, day(9), day(0), true), 0)));
  EXPECT_EQ(whole.size(), 10u) << "every device and unknown";

  // Counted devices from the roll-up from five days ago on only: the days before from the rows.
  exec_args(
      "DELETE FROM zb_stats_dim_daily WHERE site_id = ? AND dim_type IN ('device', 'device_all') AND day < ?",
      {site_, day(4)});
  expect_same("rolled up from five days ago");

  // An old day counted again (a late visitor marks it) after that: the days between it and the
  // first counted one still come from the rows.
  auto marked = db::in_transaction(db->raw_pool(), [&](db::Tx& tx) {
    return pipeline::mark_late_days(tx, std::set<std::pair<int64_t, std::string>>{{site_, day(9)}});
  });
  ASSERT_TRUE(marked) << marked.error().message;
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());
  expect_same("a day counted again before the first counted one");

  // Read from the roll-up: with the session rows gone, the rolled days keep their split and the
  // days before have none.
  const ReportScope rolled = report_scope(db.get(), site_, day(4), day(0), true);
  const std::vector<std::string> before = shown(load_devices(rolled, 0));
  EXPECT_FALSE(before.empty());
  exec_args("DELETE FROM zb_sessions WHERE site_id = ?", {site_});
  EXPECT_EQ(shown(load_devices(rolled, 0)), before);
  EXPECT_TRUE(load_devices(report_scope(db.get(), site_, day(8), day(5), true), 0).empty());
}

using reports_testing::listed;
using reports_testing::summed_in_sql;

// Every ranking the reports read (sources, pages, events, the dashboard's devices), bots left out
// and in, cut at several limits, is the plain sum of its daily rows over each range.
void expect_rankings_are_sums(db::Database& database, int64_t site,
                              const std::vector<std::pair<std::string, std::string>>& ranges,
                              const std::string& what) {
  for (const auto& [from, to] : ranges) {
    for (const char* base : {"page", "entry", "exit", "event", "search_keyword", "channel", "device"}) {
      for (bool exclude_bots : {true, false}) {
        for (int64_t limit : {0, 1, 2, 3, 50}) {
          SCOPED_TRACE(fmt::format("{}: {} {}..{} bots excluded {} limit {}", what, base, from, to,
                                   exclude_bots, limit));
          const ReportScope s = report_scope(&database, site, from, to, exclude_bots);
          EXPECT_EQ(listed(load_dim(s, base, limit)),
                    summed_in_sql(database, site, dim_type(base, exclude_bots), from, to, limit));
        }
      }
    }
  }
}

// The rankings over the fixture's days as the worker writes them: closed days, today, days
// counted again after late events, and today again after more traffic.
TEST_F(RollupCoverageTest, RankingsAreThePlainSumOfTheDailyRows) {
  store(0, now_);
  // Pages, events and channels with counts that tie on some days and not on others, bots among
  // them.
  const std::vector<std::string> paths = {"/b", "/a", "/B", "/a/x", "/ä", "/c"};
  for (int back = 9; back >= 0; --back) {
    const int64_t day_start = pipeline::add_local_days(t0_, -back) + 3600;
    for (int i = 0; i < 6 + back % 4; ++i) {
      const std::string vid = fmt::format("r{}", (i + back) % 5);
      const int64_t ts = day_start + 60 * i;
      event({.site = site_,
             .ts = ts,
             .vid = vid,
             .sid = fmt::format("r{}-{}", back, i),
             .path = paths[static_cast<size_t>((i * back + i) % 6)],
             .bot = i % 5 == 4,
             .channel = i % 3 == 0 ? "organic_search" : "referral"});
      event({.site = site_,
             .type = i % 2 == 0 ? "custom" : "track",
             .ts = ts + 1,
             .vid = vid,
             .bot = i % 4 == 3,
             .name = i % 3 == 0 ? "signup" : (i % 3 == 1 ? "Signup" : "buy")});
    }
  }
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());
  expect_rankings_are_sums(*db, site_, ranges(), "rolled up");
  const std::vector<std::string> all_pages =
      listed(load_dim(report_scope(db.get(), site_, day(9), day(0), true), "page", 0));
  ASSERT_GE(all_pages.size(), 7u);

  // Late visits of two closed days (at an hour of the same date in the server's zone and the
  // site's): before and after the worker counts them again.
  for (int back : {5, 1}) {
    const int64_t ts = pipeline::add_local_days(t0_, -back) + 6 * 3600;
    event({.site = site_, .ts = ts, .vid = "late", .sid = fmt::format("late{}", back), .path = "/late"});
    auto marked = db::in_transaction(db->raw_pool(), [&](db::Tx& tx) {
      return pipeline::mark_late_days(tx, std::set<std::pair<int64_t, std::string>>{{site_, day(back)}});
    });
    ASSERT_TRUE(marked) << marked.error().message;
  }
  expect_rankings_are_sums(*db, site_, ranges(), "late visits stored");
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());
  expect_rankings_are_sums(*db, site_, ranges(), "late days counted again");
  const std::vector<std::string> late =
      listed(load_dim(report_scope(db.get(), site_, day(5), day(1), true), "page", 0));
  EXPECT_NE(std::find(late.begin(), late.end(), "/late 2/2"), late.end());

  // More traffic today, rolled up by a later pass of the same day.
  event({.site = site_, .ts = now_ + 60, .vid = "today", .sid = "today", .path = "/a"});
  roll_up_to(now_ + 600);
  ASSERT_FALSE(HasFatalFailure());
  expect_rankings_are_sums(*db, site_, ranges(), "today again");
}

// A ranking the roll-up has counted is the answer, also when it is empty (a site without custom
// events): the raw events are read only for the days the roll-up has not covered (a day marked
// for a recount, today once the roll-up is no longer current), and their counts join the stored
// rows of the others.
TEST_F(RollupCoverageTest, ARankingTheRollUpCountedIsTheAnswerEvenWhenEmpty) {
  store(0, now_);
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());
  auto events_at = [&](int64_t at) {
    return listed(load_dim_or_live(report_scope(db.get(), site_, day(9), day(0), true, nullptr, at), "event",
                                   100, "live events", [&](int64_t start, int64_t end, int64_t limit) {
                                     return live_custom_events(*db, site_, start, end, true, limit);
                                   }));
  };
  auto pages_at = [&](int64_t at) {
    DataMap data;
    pages_data(data, report_scope(db.get(), site_, day(9), day(0), true, nullptr, at), sites::UsageQuota{});
    std::vector<std::string> out;
    for (const auto& row : data["TopPages"].as_list())
      out.push_back(fmt::format("{} {}", row.find("dim_key")->as_text(), row.find("pv")->as_int()));
    return out;
  };
  EXPECT_EQ(events_at(now_), std::vector<std::string>{});
  const std::vector<std::string> pages = pages_at(now_);
  ASSERT_FALSE(pages.empty());

  // Events in the raw tables of counted days that the roll-up never saw (nothing marked them)
  // are not the ranking's.
  const int64_t counted_day = pipeline::add_local_days(t0_, -3) + 5 * 3600;
  event({.site = site_, .type = "custom", .ts = counted_day, .vid = "x", .name = "signup"});
  event({.site = site_, .ts = counted_day, .vid = "x", .path = "/unseen"});
  EXPECT_EQ(events_at(now_), std::vector<std::string>{});
  EXPECT_EQ(pages_at(now_), pages);

  // Once the day is marked for a recount, its raw events count, the other days' rows stay.
  auto marked = db::in_transaction(db->raw_pool(), [&](db::Tx& tx) {
    return pipeline::mark_late_days(tx, std::set<std::pair<int64_t, std::string>>{{site_, day(3)}});
  });
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_EQ(events_at(now_), std::vector<std::string>{"signup 1/1"});
  std::vector<std::string> with_unseen = pages_at(now_);
  EXPECT_NE(std::find(with_unseen.begin(), with_unseen.end(), "/unseen 1"), with_unseen.end());
  roll_up_to(now_);
  ASSERT_FALSE(HasFatalFailure());

  // Today's events after the pass: the roll-up's while it is current, live once it is not.
  event({.site = site_, .type = "custom", .ts = now_ + 60, .vid = "y", .name = "buy"});
  event({.site = site_, .ts = now_ + 60, .vid = "y", .path = "/today"});
  EXPECT_EQ(events_at(now_ + 120), std::vector<std::string>{"signup 1/1"});
  const int64_t later = now_ + pipeline::kRollupCurrentFor + 1;
  EXPECT_EQ(events_at(later), (std::vector<std::string>{"buy 1/1", "signup 1/1"}));
  with_unseen = pages_at(later);
  EXPECT_NE(std::find(with_unseen.begin(), with_unseen.end(), "/today 1"), with_unseen.end());
}

// Keys are told apart and ordered as the dimension table's collation does it: texts that differ
// only in trailing blanks are one key (shown as the first day has it), and a blank sorts after a
// tab and before every other character.
TEST_F(RollupCoverageTest, RankingsTellKeysApartAsTheDimensionTableDoes) {
  const int64_t site = add_site(alice, "keys");
  dim(site, day(3), "page", "/a", 5, 1);
  dim(site, day(2), "page", "/a ", 2, 1);
  dim(site, day(2), "page", "/a\t", 7, 3);
  dim(site, day(1), "page", "/b", 4, 1);
  dim(site, day(0), "page", "/b  ", 3, 2);
  dim(site, day(1), "page", "/\xc3\xa4", 7, 1);
  dim(site, day(0), "page", "/c", 1, 1);
  dim(site, day(0), "page", "/", 7, 7);
  EXPECT_EQ(listed(load_dim(report_scope(db.get(), site, day(3), day(0), true), "page", 0)),
            (std::vector<std::string>{"/ 7/7", "/a\t 7/3", "/a 7/2", "/b 7/3", "/\xc3\xa4 7/1", "/c 1/1"}));
  expect_rankings_are_sums(*db, site, {{day(3), day(0)}, {day(2), day(0)}, {day(2), day(1)}}, "keys");
}

}  // namespace
}  // namespace zb::reports
