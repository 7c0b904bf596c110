#include "pipeline/rollup/unchanged_sites.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "db/convert.h"
#include "pipeline/event_tables.h"
#include "pipeline/rollup/goal_rollup.h"
#include "pipeline/rollup/traffic_rollup.h"

namespace zb::pipeline {

using namespace fmt::literals;

namespace {

// The figures of each stretch of one event table: the stretch is INTERVAL's answer, 1 for the
// first (the placeholders {bounds} are the stretches' starts, ascending), read from the
// (site_id, ts) index alone.
constexpr std::string_view kEventStretches = R"sql(
SELECT INTERVAL(ts, {bounds}) AS stretch, COUNT(*) AS n, MAX(id) AS max_id, SUM(id) AS sum_id
FROM `{table}` WHERE site_id = ? AND ts >= ? GROUP BY stretch)sql";

// The same of the session rows by their start, from the (site_id, started_at) index.
constexpr std::string_view kSessionStretches = R"sql(
SELECT INTERVAL(started_at, {bounds}) AS stretch, COUNT(*) AS n, MAX(id) AS max_id, SUM(id) AS sum_id
FROM zb_sessions WHERE site_id = ? AND started_at >= ? GROUP BY stretch)sql";

constexpr std::string_view kSiteHeatRate = R"sql(
SELECT heat_sample_rate FROM zb_sites WHERE id = ?)sql";

struct Figures {
  std::string rows = "0", max_id = "0", sum_id = "0";
};

std::string value_text(const db::Value& v) {
  if (db::is_null(v)) return "null";
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return db::toStr(v);
}

// The starts of the pass's stretches, ascending: the hours before the oldest pass day (when the
// hourly roll-up reaches back that far), then each pass day; the last runs without an end.
std::vector<int64_t> stretch_starts(const SitePassPlan& plan) {
  const std::vector<DayWindow> days = pass_days(plan.now, plan.history_due, plan.zone.get());
  std::vector<int64_t> starts;
  for (const DayWindow& d : days) starts.push_back(d.start);
  if (plan.hourly_start < days.back().start) starts.push_back(plan.hourly_start);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// The figures of each stretch from one stretch query (by stretch, 1 for the first).
Result<std::vector<Figures>> read_stretches(db::Database& database, std::string_view sql,
                                            const db::Args& args, size_t stretches) {
  auto rows = database.GetAllPrepared(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Figures> figures(stretches);
  for (const auto& r : *rows) {
    const int64_t k = db::toInt64(r["stretch"]);
    if (k < 1 || static_cast<size_t>(k) > stretches) continue;  // before the first start
    figures[static_cast<size_t>(k - 1)] = {db::toStr(r["n"]), db::toStr(r["max_id"]), db::toStr(r["sum_id"])};
  }
  return figures;
}

std::string bound_marks(size_t n) {
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ", ?";
  return marks;
}

void put_stretches(SiteFingerprint& out, const std::string& kind, const std::vector<int64_t>& starts,
                   const std::vector<Figures>& figures) {
  for (size_t i = 0; i < starts.size(); ++i) {
    const int64_t end = i + 1 < starts.size() ? starts[i + 1] : 0;
    const Figures& f = figures[i];
    out.stretches[fmt::format("{}:{}:{}", kind, starts[i], end)] =
        fmt::format("{}:{}:{}", f.rows, f.max_id, f.sum_id);
  }
}

}  // namespace

Result<SiteFingerprint> read_site_fingerprint(db::Database& database, int64_t site_id,
                                              const SitePassPlan& plan) {
  SiteFingerprint out;
  out.hourly_start = plan.hourly_start;
  out.backfilled = plan.backfill_due;
  const std::vector<int64_t> starts = stretch_starts(plan);
  const std::string marks = bound_marks(starts.size());
  db::Args args(starts.begin(), starts.end());
  args.insert(args.end(), {site_id, starts.front()});

  auto tables = eventTablesForRange(database, starts.front(), 0);
  if (!tables) return fail_wrap("fingerprint event tables", tables.error());
  for (const auto& table : *tables) {
    if (!is_event_table_name(table)) continue;
    auto events = read_stretches(
        database, fmt::format(kEventStretches, "bounds"_a = marks, "table"_a = table), args, starts.size());
    if (!events) return fail_wrap("fingerprint events", events.error());
    put_stretches(out, "e " + table, starts, *events);
  }
  auto sessions =
      read_stretches(database, fmt::format(kSessionStretches, "bounds"_a = marks), args, starts.size());
  if (!sessions) return fail_wrap("fingerprint sessions", sessions.error());
  put_stretches(out, "s", starts, *sessions);

  auto rate = database.GetOnePrepared(kSiteHeatRate, {site_id});
  if (!rate) return fail_wrap("fingerprint heat sample rate", rate.error());
  auto definitions = live_goal_funnel_definitions(database, site_id);
  if (!definitions) return std::unexpected(definitions.error());
  out.settings = fmt::format("zone {}\nrate {}\n{}", plan.zone ? plan.zone->name() : std::string("server"),
                             rate->has_value() ? value_text(**rate) : "none", *definitions);
  return out;
}

bool UnchangedSites::unchanged(int64_t site_id, const SiteFingerprint& now) const {
  std::lock_guard lock(mu_);
  const auto it = sites_.find(site_id);
  if (it == sites_.end()) return false;
  const SiteFingerprint& then = it->second;
  if (then.settings != now.settings || now.hourly_start < then.hourly_start) return false;
  if (now.backfilled && !then.backfilled) return false;
  return std::all_of(now.stretches.begin(), now.stretches.end(), [&](const auto& s) {
    const auto found = then.stretches.find(s.first);
    return found != then.stretches.end() && found->second == s.second;
  });
}

void UnchangedSites::remember(int64_t site_id, SiteFingerprint fingerprint) {
  std::lock_guard lock(mu_);
  // The backfill of an earlier roll-up still holds while the event rows are as they were then
  // (what it wrote are session rows, which changed the fingerprint it was remembered with).
  if (const auto it = sites_.find(site_id);
      !fingerprint.backfilled && it != sites_.end() && it->second.backfilled)
    fingerprint.backfilled =
        std::all_of(fingerprint.stretches.begin(), fingerprint.stretches.end(), [&](const auto& s) {
          if (!s.first.starts_with("e ")) return true;
          const auto found = it->second.stretches.find(s.first);
          return found != it->second.stretches.end() && found->second == s.second;
        });
  sites_[site_id] = std::move(fingerprint);
}

void UnchangedSites::forget(int64_t site_id) {
  std::lock_guard lock(mu_);
  sites_.erase(site_id);
}

size_t UnchangedSites::size() const {
  std::lock_guard lock(mu_);
  return sites_.size();
}

}  // namespace zb::pipeline
