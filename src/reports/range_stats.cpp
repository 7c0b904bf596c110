#include "reports/range_stats.h"

#include <algorithm>
#include <map>
#include <variant>

#include "db/convert.h"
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

DashboardKPI resolveDashboardKPI(db::Database* database, int64_t site_id, const std::string& from,
                                 const std::string& to, bool bots_excluded) {
  DashboardKPI k;
  if (!database || site_id < 1) return k;
  double bounce = 0;
  if (auto sum = daily_totals(*database, site_id, from, to, bots_excluded); !sum) {
    log_failure("daily aggregate", sum.error());
  } else {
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
  const rangeLiveStats live = loadLiveRangeStats(database, site_id, start, end, bots_excluded);
  if (live.OK) {
    take_larger(k.pv, live.PV);
    take_larger(k.uv, live.UV);
    take_larger(k.ip, live.IP);
    // Sessions, bounce rate and average duration always come from the same source.
    if (live.Sessions > k.sessions) {
      k.sessions = live.Sessions;
      bounce = static_cast<double>(live.Bounces) / static_cast<double>(live.Sessions);
      k.avg_duration = live.AvgDuration;
    }
    take_larger(k.new_visitors, live.NewVisitors);
    take_larger(k.returning_visitors, std::max<int64_t>(0, k.sessions - k.new_visitors));
  }
  k.bounce_rate = formatBounceRatePct(bounce);
  return k;
}

std::vector<DailyTrendRow> loadDailyTrend(db::Database* database, int64_t site_id, const std::string& from,
                                          const std::string& to, bool bots_excluded) {
  std::vector<DailyTrendRow> out;
  if (!database || site_id < 1) return out;
  std::map<std::string, DailyTrendRow> days;
  auto merge = [&](const db::Rows& rows, bool pv_uv, bool ip) {
    for (const auto& r : rows) {
      std::string day = toDayStr(r["day"]);
      if (day.empty()) continue;
      DailyTrendRow& d = days[day];
      d.day = day;
      if (pv_uv) {
        take_larger(d.pv, toInt64Any(r["pv"]));
        take_larger(d.uv, toInt64Any(r["uv"]));
      }
      if (ip) take_larger(d.ip, toInt64Any(r["ip"]));
      take_larger(d.sessions, toInt64Any(r["sessions"]));
    }
  };

  if (auto rows = daily_rows(*database, site_id, from, to, bots_excluded); !rows)
    log_failure("daily trend", rows.error());
  else
    merge(*rows, true, true);
  const auto [start, end] = sites::dayRangeUnix(from, to);
  if (auto rows = live_events_by_day(*database, site_id, start, end, bots_excluded); !rows)
    log_failure("live daily events", rows.error());
  else
    merge(*rows, true, false);
  if (auto rows = live_sessions_by_day(*database, site_id, start, end, bots_excluded); !rows)
    log_failure("live daily sessions", rows.error());
  else
    merge(*rows, false, true);

  out.reserve(days.size());
  for (auto& [_, d] : days) out.push_back(std::move(d));
  return out;
}

std::vector<HourlyTrendRow> loadHourlyTrend(db::Database* database, int64_t site_id, const std::string& day,
                                            bool bots_excluded) {
  std::vector<HourlyTrendRow> out;
  if (!database || site_id < 1) return out;
  const auto [start, end] = sites::dayRangeUnix(day, day);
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
  if (auto rows = live_events_by_hour(*database, site_id, start, end, bots_excluded); !rows)
    log_failure("live hourly events", rows.error());
  else
    merge(*rows, true, false);
  if (auto rows = live_sessions_by_hour(*database, site_id, start, end, bots_excluded); !rows)
    log_failure("live hourly sessions", rows.error());
  else
    merge(*rows, false, false);

  out.reserve(hours.size());
  for (auto& [_, h] : hours) out.push_back(h);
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

tmpl::Value daily_value(const std::vector<DailyTrendRow>& rows) {
  tmpl::Value::List list;
  for (const auto& d : rows)
    list.push_back(tmpl::Value::map(
        {{"day", d.day}, {"ip", d.ip}, {"pv", d.pv}, {"sessions", d.sessions}, {"uv", d.uv}}));
  return tmpl::Value(std::move(list));
}

}  // namespace zb::reports
