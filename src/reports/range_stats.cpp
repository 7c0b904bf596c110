#include "reports/range_stats.h"

#include <algorithm>
#include <map>
#include <variant>

#include "db/convert.h"
#include "pipeline/local_time.h"
#include "pipeline/rollup/traffic_rollup.h"
#include "pipeline/rollup_state.h"
#include "reports/events_store.h"
#include "reports/sessions_store.h"
#include "reports/stats_store.h"
#include "sites/day_range.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::reports {

namespace {

void log_failure(std::string_view what, const Error& e) {
  util::logf("[dashboard] %s: %v", what, e.message);
}

// "HH:MM" of t's local wall time in the zone (nullptr: the server's).
std::string local_clock_text(const util::TimeZone* zone, int64_t t) {
  if (zone == nullptr) {
    const db::DateTime lt = db::local_date_time(t);
    return util::sprintf("%02d:%02d", lt.hour, lt.minute);
  }
  const int64_t wall = ((t + zone->offset_at(t)) % 86400 + 86400) % 86400;
  return util::sprintf("%02d:%02d", static_cast<int>(wall / 3600), static_cast<int>(wall % 3600 / 60));
}

// The count of one source replaces the merged one when it is larger.
void take_larger(int64_t& merged, int64_t source) {
  merged = std::max(merged, source);
}

}  // namespace

std::string toDayStr(const db::Value& v) {
  if (const auto* t = std::get_if<db::DateTime>(&v))
    return util::sprintf("%04d-%02d-%02d", t->year, t->month, t->day);
  return db::toStr(v);
}

int64_t toInt64Any(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return util::parse_int64(util::trim_view(*s)).value_or(0);
  if (const auto* b = std::get_if<db::Bytes>(&v))
    return util::parse_int64(util::trim_view(b->data)).value_or(0);
  if (std::holds_alternative<db::DateTime>(v)) return 0;
  return db::toInt64(v);
}

double toFloatAny(const db::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* f = std::get_if<float>(&v)) return *f;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  if (const auto* s = std::get_if<std::string>(&v))
    return util::parse_double(util::trim_view(*s)).value_or(0);
  if (const auto* b = std::get_if<db::Bytes>(&v))
    return util::parse_double(util::trim_view(b->data)).value_or(0);
  return 0;
}

std::string formatBounceRatePct(double v) {
  return util::sprintf("%.1f%%", v > 1 ? v : v * 100);
}

rangeLiveStats loadLiveRangeStats(db::Database* database, int64_t site_id, int64_t start, int64_t end,
                                  bool bots_excluded) {
  rangeLiveStats s;
  if (!database || site_id < 1 || start >= end) return s;
  if (auto row = live_session_totals(*database, site_id, start, end, bots_excluded); !row) {
    log_failure("live sessions", row.error());
  } else {
    s.OK = true;
    s.Sessions = toInt64Any(row->get("sessions"));
    s.Bounces = toInt64Any(row->get("bounces"));
    s.AvgDuration = toFloatAny(row->get("avg_duration"));
    s.NewVisitors = toInt64Any(row->get("new_visitors"));
    s.IP = toInt64Any(row->get("ip"));
  }
  if (auto row = live_event_totals(*database, site_id, start, end, bots_excluded); !row) {
    log_failure("live events", row.error());
  } else {
    s.OK = true;
    s.PV = toInt64Any(row->get("pv"));
    s.UV = toInt64Any(row->get("uv"));
    take_larger(s.Sessions, toInt64Any(row->get("sessions")));
  }
  return s;
}

namespace {

// The roll-up's reach for the site at now (0: the clock); nothing is covered when it cannot be
// read.
pipeline::RollupCoverage coverage_of(db::Database& database, int64_t site_id, const util::TimeZone* zone,
                                     int64_t now) {
  auto c = pipeline::load_rollup_coverage(database, site_id, now > 0 ? now : pipeline::now_unix(), zone);
  if (!c) {
    log_failure("roll-up coverage", c.error());
    return {};
  }
  return std::move(*c);
}

// The first day of [from, to] the roll-up does not cover (to itself may be covered: then nothing
// is left, and the answer is past to).
std::string first_uncovered_day(const pipeline::RollupCoverage& c, const std::string& from,
                                const std::string& to) {
  std::string first = c.closed_before.empty() ? from : std::max(from, c.closed_before);
  // Today follows the closed days when the roll-up is current.
  if (first == c.current_day) first = c.after_current;
  for (const auto& day : c.marked) {
    if (day >= from && day <= to && day < first) first = day;
  }
  return first;
}

// The window [start, end) of the uncovered days of the range: those from the first uncovered day
// on (a covered day among them is left to the roll-up by the caller); empty when all are covered.
std::pair<int64_t, int64_t> uncovered_window(const pipeline::RollupCoverage& c, const std::string& from,
                                             const std::string& to, const util::TimeZone* zone) {
  const std::string first = first_uncovered_day(c, from, to);
  if (first > to) return {0, 0};
  return sites::dayRangeUnix(first, to, zone);
}

// The days of the window [start, end) with their own windows, in the zone.
std::vector<pipeline::DayWindow> days_of(int64_t start, int64_t end, const util::TimeZone* zone) {
  constexpr size_t kMaxDays = 400;  // far above the longest day range
  std::vector<pipeline::DayWindow> out;
  for (int64_t day = start; day < end && out.size() < kMaxDays;) {
    const int64_t next = pipeline::add_local_days(zone, day, 1);
    if (next <= day) break;
    out.push_back({day, next, pipeline::local_day_text(zone, day)});
    day = next;
  }
  return out;
}

// Key figures summed over stored days; the weighted sums are those of the bounce rate and of the
// average duration, each times the day's sessions.
struct KpiSums {
  int64_t pv = 0, uv = 0, ip = 0, sessions = 0, new_visitors = 0, returning = 0;
  double bounce_weighted = 0, duration_weighted = 0;
  void add(const db::Row& r) {
    const int64_t day_sessions = toInt64Any(r["sessions"]);
    pv += toInt64Any(r["pv"]);
    uv += toInt64Any(r["uv"]);
    ip += toInt64Any(r["ip"]);
    sessions += day_sessions;
    new_visitors += toInt64Any(r["new_visitors"]);
    returning += toInt64Any(r["returning_visitors"]);
    bounce_weighted += toFloatAny(r["bounce_rate"]) * static_cast<double>(day_sessions);
    duration_weighted += toFloatAny(r["avg_duration"]) * static_cast<double>(day_sessions);
  }
};

}  // namespace

DashboardKPI resolveDashboardKPI(db::Database* database, int64_t site_id, const std::string& from,
                                 const std::string& to, bool bots_excluded, const util::TimeZone* zone,
                                 int64_t now) {
  DashboardKPI k;
  if (!database || site_id < 1) return k;
  // The days before the first one the roll-up does not cover come from the roll-up alone; the
  // rest of the range (open) from the roll-up and the live counts over that window, per count
  // the larger (with nothing covered, the whole range).
  const pipeline::RollupCoverage coverage = coverage_of(*database, site_id, zone, now);
  const std::string first_open = first_uncovered_day(coverage, from, to);
  KpiSums closed, open;
  if (auto rows = daily_figure_rows(*database, site_id, from, to, bots_excluded); !rows) {
    log_failure("daily aggregate", rows.error());
  } else {
    for (const auto& r : *rows) (toDayStr(r["day"]) < first_open ? closed : open).add(r);
  }

  if (first_open <= to) {
    const auto [start, end] = sites::dayRangeUnix(first_open, to, zone);
    const rangeLiveStats live = loadLiveRangeStats(database, site_id, start, end, bots_excluded);
    if (live.OK) {
      take_larger(open.pv, live.PV);
      take_larger(open.uv, live.UV);
      take_larger(open.ip, live.IP);
      // Sessions, bounce rate and average duration always come from the same source.
      if (live.Sessions > open.sessions) {
        open.sessions = live.Sessions;
        open.bounce_weighted = static_cast<double>(live.Bounces);
        open.duration_weighted = live.AvgDuration * static_cast<double>(live.Sessions);
      }
      take_larger(open.new_visitors, live.NewVisitors);
      take_larger(open.returning, std::max<int64_t>(0, open.sessions - open.new_visitors));
    }
  }

  k.pv = closed.pv + open.pv;
  k.uv = closed.uv + open.uv;
  k.ip = closed.ip + open.ip;
  k.sessions = closed.sessions + open.sessions;
  k.new_visitors = closed.new_visitors + open.new_visitors;
  k.returning_visitors = closed.returning + open.returning;
  double bounce = 0;
  if (k.sessions > 0) {
    const auto n = static_cast<double>(k.sessions);
    bounce = (closed.bounce_weighted + open.bounce_weighted) / n;
    k.avg_duration = (closed.duration_weighted + open.duration_weighted) / n;
  }
  k.bounce_rate = formatBounceRatePct(bounce);
  return k;
}

std::vector<DailyTrendRow> loadDailyTrend(db::Database* database, int64_t site_id, const std::string& from,
                                          const std::string& to, bool bots_excluded,
                                          const util::TimeZone* zone, int64_t now) {
  std::vector<DailyTrendRow> out;
  if (!database || site_id < 1) return out;
  const pipeline::RollupCoverage coverage = coverage_of(*database, site_id, zone, now);
  std::map<std::string, DailyTrendRow> days;
  // Live rows only for the days the roll-up does not cover.
  // A live row of a day without any count is no data.
  auto merge = [&](const std::string& day, const db::Row& r, bool pv_uv, bool ip, bool live) {
    if (day.empty() || (live && coverage.covers(day))) return;
    if (live && toInt64Any(r["sessions"]) == 0 && (!pv_uv || toInt64Any(r["pv"]) == 0) &&
        (!ip || toInt64Any(r["ip"]) == 0))
      return;
    DailyTrendRow& d = days[day];
    d.day = day;
    if (pv_uv) {
      take_larger(d.pv, toInt64Any(r["pv"]));
      take_larger(d.uv, toInt64Any(r["uv"]));
    }
    if (ip) take_larger(d.ip, toInt64Any(r["ip"]));
    take_larger(d.sessions, toInt64Any(r["sessions"]));
  };

  if (auto rows = daily_rows(*database, site_id, from, to, bots_excluded); !rows)
    log_failure("daily trend", rows.error());
  else
    for (const auto& r : *rows) merge(toDayStr(r["day"]), r, true, true, false);
  // The uncovered days are counted live one by one, each over its own window in the site's zone
  // (so the cost follows the days the roll-up has not covered).
  const auto [start, end] = uncovered_window(coverage, from, to, zone);
  for (const pipeline::DayWindow& day : days_of(start, end, zone)) {
    if (coverage.covers(day.day)) continue;
    if (auto row = live_event_totals(*database, site_id, day.start, day.end, bots_excluded); !row)
      log_failure("live daily events", row.error());
    else
      merge(day.day, *row, true, false, true);
    if (auto row = live_session_totals(*database, site_id, day.start, day.end, bots_excluded); !row)
      log_failure("live daily sessions", row.error());
    else
      merge(day.day, *row, false, true, true);
  }

  out.reserve(days.size());
  for (auto& [_, d] : days) out.push_back(std::move(d));
  return out;
}

std::vector<HourlyTrendRow> loadHourlyTrend(db::Database* database, int64_t site_id, const std::string& day,
                                            bool bots_excluded, const util::TimeZone* zone, int64_t now) {
  std::vector<HourlyTrendRow> out;
  if (!database || site_id < 1) return out;
  const auto [start, end] = sites::dayRangeUnix(day, day, zone);
  std::map<int64_t, HourlyTrendRow> hours;
  auto merge = [&](const db::Rows& rows, bool uv, bool ip) {
    for (const auto& r : rows) {
      const int64_t hour = toInt64Any(r["hour_ts"]);
      if (hour <= 0) continue;
      HourlyTrendRow& h = hours[hour];
      h.hour_ts = hour;
      take_larger(h.pv, toInt64Any(r["pv"]));
      if (uv) take_larger(h.uv_approx, toInt64Any(r["uv_approx"]));
      if (ip) take_larger(h.ip_approx, toInt64Any(r["ip_approx"]));
      take_larger(h.sessions, toInt64Any(r["sessions"]));
    }
  };

  if (auto rows = hourly_rows(*database, site_id, start, end, bots_excluded); !rows)
    log_failure("hourly trend", rows.error());
  else
    merge(*rows, true, true);
  // A day the roll-up covers is read from its hours alone.
  if (!coverage_of(*database, site_id, zone, now).covers(day)) {
    if (auto rows = live_events_by_hour(*database, site_id, start, end, bots_excluded); !rows)
      log_failure("live hourly events", rows.error());
    else
      merge(*rows, true, false);
    if (auto rows = live_sessions_by_hour(*database, site_id, start, end, bots_excluded); !rows)
      log_failure("live hourly sessions", rows.error());
    else
      merge(*rows, false, false);
  }

  out.reserve(hours.size());
  for (auto& [_, h] : hours) {
    h.hour = local_clock_text(zone, h.hour_ts);
    out.push_back(h);
  }
  return out;
}

Json kpi_json(const DashboardKPI& k) {
  Json j = Json::object();
  j["avg_duration"] = k.avg_duration;
  j["bounce_rate"] = k.bounce_rate;
  j["ip"] = k.ip;
  j["new_visitors"] = k.new_visitors;
  j["pv"] = k.pv;
  j["returning_visitors"] = k.returning_visitors;
  j["sessions"] = k.sessions;
  j["uv"] = k.uv;
  return j;
}

tmpl::Value kpi_value(const DashboardKPI& k) {
  return tmpl::from_json(kpi_json(k)).value_or(tmpl::Value());
}

Json hourly_json(const std::vector<HourlyTrendRow>& rows) {
  Json list = Json::array();
  for (const auto& h : rows) {
    Json j = Json::object();
    j["hour"] = h.hour;
    j["hour_ts"] = h.hour_ts;
    j["ip_approx"] = h.ip_approx;
    j["pv"] = h.pv;
    j["sessions"] = h.sessions;
    j["uv_approx"] = h.uv_approx;
    list.push_back(std::move(j));
  }
  return list;
}

tmpl::Value hourly_value(const std::vector<HourlyTrendRow>& rows) {
  return tmpl::from_json(hourly_json(rows)).value_or(tmpl::Value());
}

tmpl::Value hour_slots_value(int64_t start, int64_t end, const util::TimeZone* zone) {
  constexpr int kMaxSlots = 26;  // a day of 25 hours, and the hour it starts inside
  tmpl::Value::List list;
  for (int64_t h = start - ((start % 3600) + 3600) % 3600; h < end && list.size() < kMaxSlots; h += 3600)
    list.push_back(tmpl::Value::map({{"hour", local_clock_text(zone, h)}, {"hour_ts", h}}));
  return tmpl::Value(std::move(list));
}

tmpl::Value daily_value(const std::vector<DailyTrendRow>& rows) {
  tmpl::Value::List list;
  for (const auto& d : rows)
    list.push_back(tmpl::Value::map(
        {{"day", d.day}, {"ip", d.ip}, {"pv", d.pv}, {"sessions", d.sessions}, {"uv", d.uv}}));
  return tmpl::Value(std::move(list));
}

}  // namespace zb::reports
