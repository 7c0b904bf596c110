#include "pipeline/rollup/aggregator.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/worker_leases_store.h"
#include "db/cancel.h"
#include "pipeline/event_tables.h"
#include "pipeline/interval_gate.h"
#include "pipeline/local_time.h"
#include "pipeline/rollup/agg_values.h"
#include "pipeline/rollup/rollup_log.h"
#include "pipeline/rollup/unchanged_sites.h"
#include "pipeline/rollup_state.h"
#include "pipeline/sessions.h"
#include "pipeline/site_zone.h"
#include "util/log.h"
#include "util/thread_name.h"
#include "util/thread_priority.h"

namespace zb::pipeline {

using namespace fmt::literals;

namespace {

// Sites of one event table with a row at or after the start: one index dive per site on
// (site_id, ts), instead of reading every recent row.
constexpr std::string_view kEventSites = R"sql(
SELECT site_id FROM `{table}` GROUP BY site_id HAVING MAX(ts) >= ? LIMIT {limit})sql";

constexpr std::string_view kFirstEvent = R"sql(
SELECT MIN(ts) FROM `{table}` WHERE site_id = ? AND ts >= ? AND ts < ?)sql";

constexpr std::string_view kSessionSites = R"sql(
SELECT site_id FROM zb_sessions GROUP BY site_id HAVING MAX(started_at) >= ? LIMIT {limit})sql";

bool debug_on() {
  const core::ConfigPtr cfg = core::GetConfig();
  return cfg && cfg->app.debug;
}

// Appends the distinct site ids of rows into out, up to `limit` new ones.
void append_sites(const db::Rows& rows, std::vector<int64_t>& out, std::unordered_set<int64_t>& seen,
                  size_t& added, size_t limit) {
  for (const auto& r : rows) {
    if (added >= limit) return;
    const int64_t id = toInt64(r["site_id"]);
    if (seen.insert(id).second) {
      out.push_back(id);
      ++added;
    }
  }
}

// The site ids of the lists in order, each once; ids of 0 or below are skipped.
std::vector<int64_t> distinct_sites(const std::vector<int64_t>& listed) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (const int64_t site : listed) {
    if (site > 0 && seen.insert(site).second) out.push_back(site);
  }
  return out;
}

class AggregatorTask {
 public:
  // A worker still running when the process ends (a start-up that failed after starting it) is
  // stopped here instead of ending the process with std::terminate.
  ~AggregatorTask() { stop(); }

  void start(std::function<void()> hand_back) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    stopping_ = false;
    hand_back_ = hand_back ? std::move(hand_back) : [] { ::malloc_trim(0); };
    cancel_ = std::make_shared<db::Cancel>();
    thread_ = std::thread([this, cancel = cancel_] { run(*cancel); });
  }

  // A pass in progress gives up its statements at once (db/cancel.h), so the stop waits for no
  // statement the database holds up.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (cancel_) cancel_->cancel();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(db::Cancel& cancel) {
    util::name_this_thread("zb-rollup");
    util::lower_this_thread_priority();
    db::CancelScope cancellable(&cancel);
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::seconds(kAggregateEverySeconds);
    auto tick = Clock::now() + period;
    while (!stopping_) {
      // A pass that throws is logged; the next one runs on time.
      util::run_logged("[agg] pass", [this] { aggregate_recent_until(); });
      std::unique_lock lock(mu_);
      const auto now = Clock::now();
      if (now >= tick) {
        // The pass overran: the next one starts now and the ticks it missed are dropped.
        while (tick <= now) tick += period;
        continue;
      }
      cv_.wait_until(lock, tick, [this] { return stopping_.load(); });
      tick += period;
    }
  }

  void aggregate_recent_until() {
    const auto database = core::GetDB();
    if (!database) return;
    aggregate_pass(*database, now_unix(), &stopping_, nullptr, &unchanged_);
    // The pages of events a pass read and its tallies are free now: handed back to the system,
    // so an idle process does not keep a pass's peak until the next one.
    hand_back_();
  }

  UnchangedSites unchanged_;         // what the worker's passes rolled up, for the next ones
  std::function<void()> hand_back_;  // set before the thread starts

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<db::Cancel> cancel_;  // the statements of the worker's passes
  std::thread thread_;
};

AggregatorTask& task() {
  static AggregatorTask t;
  return t;
}

}  // namespace

void StartAggregator(std::function<void()> hand_back) {
  task().start(std::move(hand_back));
}

void stop_aggregator() {
  task().stop();
}

void AggregateRecent() {
  const auto database = core::GetDB();
  if (!database) return;
  aggregate_pass(*database, now_unix());
}

bool aggDimHistoryDue(int64_t now) {
  static IntervalGate gate(kDimHistoryEverySeconds);
  return gate.due(now);
}

Result<std::vector<int64_t>> list_active_sites(db::Database& database, int64_t activity_start, size_t limit) {
  auto tables = eventTablesForRange(database, activity_start, 0);
  if (!tables) return fail_wrap("events from", tables.error());
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  size_t added = 0;
  for (const auto& table : *tables) {
    if (added >= limit) break;
    if (!is_event_table_name(table)) continue;
    auto rows = database.GetAllPrepared(fmt::format(kEventSites, "table"_a = table, "limit"_a = limit),
                                        {activity_start});
    if (!rows) return fail_wrap("list sites", rows.error());
    append_sites(*rows, out, seen, added, limit);
  }
  // The session list may repeat sites of the event list; the pass skips repeats.
  auto sessions = database.GetAllPrepared(fmt::format(kSessionSites, "limit"_a = limit), {activity_start});
  if (!sessions) util::logf("[agg] list session sites: %v", sessions.error().message);
  if (sessions) {
    for (const auto& r : *sessions) out.push_back(toInt64(r["site_id"]));
  }
  return out;
}

namespace {

// The earliest event of the site in [from, before), if any: one index dive per event table.
Result<std::optional<int64_t>> first_event_in(db::Database& database, int64_t site_id, int64_t from,
                                              int64_t before) {
  if (from >= before) return std::optional<int64_t>{};
  auto tables = eventTablesForRange(database, from, before);
  if (!tables) return std::unexpected(tables.error());
  std::optional<int64_t> first;
  for (const auto& table : *tables) {
    if (!is_event_table_name(table)) continue;
    auto v = database.GetOnePrepared(fmt::format(kFirstEvent, "table"_a = table), {site_id, from, before});
    if (!v) return std::unexpected(v.error());
    if (!v->has_value() || db::is_null(**v)) continue;
    const int64_t ts = toInt64(**v);
    if (!first || ts < *first) first = ts;
  }
  return first;
}

}  // namespace

Result<SiteCatchUp> plan_site_catch_up(db::Database& database, int64_t site_id, int64_t now,
                                       const util::TimeZone* zone) {
  auto state = load_rollup_site_state(database, site_id);
  if (!state) return std::unexpected(state.error());
  const int64_t today = local_midnight(zone, now);
  const int64_t closed = state->closed_before.empty() ? 0 : local_day_start(zone, state->closed_before);
  auto first = first_event_in(database, site_id, closed, today);
  if (!first) return fail_wrap("first event", first.error());

  SiteCatchUp out;
  // Days without events close at once: the first to count is that of the first event.
  int64_t day = *first ? local_midnight(zone, **first) : today;
  for (; day < today && out.recount.size() < kMaxCloseDaysPerPass; day = add_local_days(zone, day, 1))
    out.recount.push_back(dayWindow(day, zone));
  out.closed_before = local_day_text(zone, std::max(day, closed));

  size_t marked = 0;
  for (const auto& [text, marks] : state->marks) {
    const bool counted_anyway =
        text >= out.closed_before || std::any_of(out.recount.begin(), out.recount.end(),
                                                 [&](const DayWindow& w) { return w.day == text; });
    const int64_t start = local_day_start(zone, text);
    if (counted_anyway || start <= 0) {  // a day still open is counted when it closes
      out.counted[text] = marks;
      continue;
    }
    if (marked++ >= kMaxMarkedDaysPerPass) continue;  // the next pass takes it
    out.recount.push_back(dayWindow(start, zone));
    out.counted[text] = marks;
  }
  return out;
}

namespace {

constexpr std::chrono::milliseconds kLeaseReleaseAtStop{2000};

// The roll-up lease for the length of one pass: renewed between sites (renew_due), given up at
// the end; lost tells the pass to stop (another process took it over after this one stalled).
class PassLease {
 public:
  explicit PassLease(db::Database& database) : db_(database) {}
  PassLease(const PassLease&) = delete;
  PassLease& operator=(const PassLease&) = delete;
  ~PassLease() {
    if (!held_) return;
    // A pass cut short by a stop gives the lease up all the same, so that the next start need not
    // wait for it to run out, on a statement of its own that the stop waits for a moment at most.
    std::optional<db::Cancel> own;
    std::optional<db::CancelScope> scope;
    std::optional<db::CancelLater> bound;
    if (const db::Cancel* pass = db::current_cancel(); pass != nullptr && pass->cancelled()) {
      scope.emplace(&own.emplace());
      bound.emplace(*own, kLeaseReleaseAtStop);
    }
    if (auto r = core::release_lease(db_, core::kRollupLease, core::lease_holder_id()); !r)
      util::logf("[agg] %v", r.error().message);
  }

  // Takes the lease; false (with a line when it failed) when the pass must not run.
  bool take(bool debug) {
    auto taken = core::take_lease(db_, core::kRollupLease, core::lease_holder_id(), kRollupLeaseSeconds);
    if (!taken) {
      util::logf("[agg] %v", taken.error().message);
      return false;
    }
    held_ = *taken;
    if (!held_ && debug) util::logf("[agg] pass skipped: another instance holds the roll-up");
    renewed_ = std::chrono::steady_clock::now();
    return held_;
  }

  // Between sites: renews the lease once kRollupLeaseRenewSeconds have gone; false once it is
  // lost.
  bool keep() {
    std::lock_guard lock(mu_);
    if (lost_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - renewed_ < std::chrono::seconds(kRollupLeaseRenewSeconds)) return true;
    renewed_ = now;
    auto still = core::take_lease(db_, core::kRollupLease, core::lease_holder_id(), kRollupLeaseSeconds);
    if (!still) {
      util::logf("[agg] renew %v", still.error().message);  // the lease runs on meanwhile
      return true;
    }
    if (!*still) {
      util::logf("[agg] roll-up lease lost to another instance: the pass stops");
      lost_ = true;
      held_ = false;
    }
    return !lost_;
  }

 private:
  db::Database& db_;
  std::mutex mu_;
  bool held_ = false;
  bool lost_ = false;
  std::chrono::steady_clock::time_point renewed_;
};

// Passes of one process wait for each other (the worker's and any other caller's).
std::mutex& pass_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

namespace {

// The sites in the order of their last roll-up, those never rolled up first (ties keep their
// order); as given when the times cannot be read.
std::vector<int64_t> oldest_rolled_up_first(db::Database& database, std::vector<int64_t> sites) {
  auto rolled = rolled_at_of_sites(database);
  if (!rolled) {
    util::logf("[agg] %v", rolled.error().message);
    return sites;
  }
  auto at = [&](int64_t site) {
    const auto it = rolled->find(site);
    return it == rolled->end() ? int64_t{0} : it->second;
  };
  std::stable_sort(sites.begin(), sites.end(), [&](int64_t a, int64_t b) { return at(a) < at(b); });
  return sites;
}

// One site's share of the pass with the days it closes and counts again; its bookkeeping is
// recorded only when no step failed. With `unchanged`, a site without days to close or count
// again whose fingerprint is the remembered one is left alone (true; only its roll-up time is
// recorded); one rolled up whole is remembered with the fingerprint read before its roll-up, any
// other forgotten.
bool rollup_site(db::Database& database, int64_t site_id, const SitePassPlan& plan, PassProfile* profile,
                 UnchangedSites* unchanged) {
  SitePassPlan mine = plan;
  // The site's days are those of its zone; without its row read, the site waits for the next
  // pass rather than be counted in another zone's days.
  auto zone = load_site_zone(database, site_id);
  if (!zone) {
    if (unchanged != nullptr) unchanged->forget(site_id);
    util::logf("[agg] site=%d: %v", site_id, zone.error().message);
    return false;
  }
  mine.zone = *zone;
  // Today's hours are counted whole on every pass, as its day is, so that the site's rows stand
  // for all of today (pipeline/rollup_state.h); hours are whole hours of UTC.
  const int64_t midnight = local_midnight(mine.zone.get(), plan.now);
  mine.hourly_start = std::min(plan.hourly_start, midnight - midnight % 3600);
  auto catch_up = plan_site_catch_up(database, site_id, plan.now, mine.zone.get());
  if (!catch_up) util::logf("[agg] site=%d catch-up: %v", site_id, catch_up.error().message);
  if (catch_up) mine.recount_days = catch_up->recount;
  std::optional<SiteFingerprint> fingerprint;
  if (unchanged != nullptr && catch_up) {
    auto read = read_site_fingerprint(database, site_id, mine);
    if (!read) util::logf("[agg] site=%d: %v", site_id, read.error().message);
    if (read) fingerprint = std::move(*read);
    if (fingerprint && catch_up->recount.empty() && catch_up->counted.empty() &&
        unchanged->unchanged(site_id, *fingerprint)) {
      // Its rows are as current as a roll-up now would make them.
      if (auto r = record_rollup(database, site_id, catch_up->closed_before, plan.now, {}); !r)
        util::logf("[agg] site=%d: %v", site_id, r.error().message);
      return true;
    }
  }
  const size_t failures = t_rollup_failures;
  rollup_site_in_memory(database, site_id, mine, profile);
  bool whole = catch_up && t_rollup_failures == failures;
  if (whole) {
    if (auto r = record_rollup(database, site_id, catch_up->closed_before, plan.now, catch_up->counted); !r) {
      util::logf("[agg] site=%d: %v", site_id, r.error().message);
      whole = false;
    }
  }
  if (unchanged == nullptr) return false;
  if (whole && fingerprint)
    unchanged->remember(site_id, std::move(*fingerprint));
  else
    unchanged->forget(site_id);
  return false;
}

}  // namespace

size_t aggregate_pass(db::Database& database, int64_t now, const std::atomic<bool>* stop,
                      PassProfile* profile, UnchangedSites* unchanged) {
  const bool debug = debug_on();
  std::lock_guard one_here(pass_mutex());
  PassLease lease(database);
  if (!lease.take(debug)) return 0;
  EventTableListScope table_list;  // one listing of the event tables for the whole pass
  const int64_t activity_start = add_local_days(now, -3);

  const auto list_start = std::chrono::steady_clock::now();
  Result<std::vector<int64_t>> listed = list_active_sites(database, activity_start);
  if (profile != nullptr)
    profile->list_sites +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - list_start).count();
  if (!listed) {
    if (debug) util::logf("[agg] %v", listed.error().message);
    return 0;
  }
  auto tables = listEventTables(database);  // the listing just taken, handed to the threads
  if (!tables) {
    if (debug) util::logf("[agg] events from: %v", tables.error().message);
    return 0;
  }

  SitePassPlan plan;
  plan.now = now;
  plan.hourly_start = now - now % 3600 - 7200;
  plan.history_due = aggDimHistoryDue(now);
  plan.backfill_due = backfillMissingSessionsDue(now);

  // Beside the active sites, those with marked days or closed days that lag (their last traffic
  // is older than the activity window); then all of them oldest-rolled-up first.
  auto behind = sites_behind(database, local_day_text(add_local_days(local_midnight(now), -2)));
  if (!behind) util::logf("[agg] %v", behind.error().message);
  if (behind) listed->insert(listed->end(), behind->begin(), behind->end());
  const std::vector<int64_t> sites = oldest_rolled_up_first(database, distinct_sites(*listed));
  std::atomic<size_t> next{0};
  std::atomic<size_t> handled{0};
  std::atomic<size_t> skipped{0};
  std::mutex profile_mu;
  db::Cancel* const cancel = db::current_cancel();  // the caller's, on every thread of the pass
  auto work = [&] {
    EventTableListScope shared(*tables);
    db::CancelScope cancellable(cancel);
    PassProfile mine;
    for (size_t i = next++; i < sites.size(); i = next++) {
      if (stop != nullptr && stop->load()) break;
      if (!lease.keep()) break;
      // A site whose roll-up throws is logged and left for the next pass; the others go on.
      bool left_alone = false;
      if (util::run_logged("[agg] site " + std::to_string(sites[i]), [&] {
            left_alone =
                rollup_site(database, sites[i], plan, profile != nullptr ? &mine : nullptr, unchanged);
          })) {
        ++handled;
        if (left_alone) ++skipped;
      } else if (unchanged != nullptr) {
        unchanged->forget(sites[i]);
      }
    }
    if (profile == nullptr) return;
    std::lock_guard lock(profile_mu);
    profile->add(mine);
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < std::min(kAggregateThreads, sites.size()); ++t) {
    try {
      threads.emplace_back([&] {
        util::name_this_thread("zb-rollup");
        util::lower_this_thread_priority();
        work();
      });
    } catch (const std::system_error& e) {  // fewer threads share the sites
      util::logf("[agg] worker thread: %v", e.what());
      break;
    }
  }
  work();
  for (auto& t : threads) t.join();
  if (profile != nullptr) profile->sites_skipped += skipped;
  if (debug)
    util::logf("[agg] pass done: %d sites, %d of them skipped (unchanged since their last roll-up)",
               handled.load(), skipped.load());
  return handled;
}

}  // namespace zb::pipeline
