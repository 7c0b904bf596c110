#pragma once
// The aggregation worker: one background thread that turns the raw event rows and the session
// rows into the statistics tables. Every 60 s (the first pass at once; a pass that overruns is
// followed at once by the next, missed ticks are dropped) it finds the sites with traffic in the
// last three days and recomputes, for each, the recent part of every statistics table: session
// backfill (every 120 s), hourly totals (every hour of the site's today, and the two clock hours
// before the current one), daily totals, today's dimensions (and those of the two days before,
// every 300 s), goals and funnels, clicks, heat and scroll. Nothing is incremental: a
// pass can be repeated or skipped without harm. Besides, each site's past days are closed once
// they have ended: counted whole once more, and recorded (pipeline/rollup_state.h) so that the
// reports read them from the roll-up alone; closed days that received late events are counted
// again. A site whose events, session rows and settings are as they were at its last complete
// roll-up by the worker, with no day to close or count again, is left alone for the pass
// (pipeline/rollup/unchanged_sites.h); its roll-up time is recorded, as its rows are current. The sites
// go oldest-rolled-up first, so a pass cut short leaves the freshest ones. Yesterday's and the day before's
// daily and dimension rows are recomputed with the dimension history (every 300 s), today's on every pass.
// Several processes on one database (app instances behind a balancer) make one pass at a time: a pass holds
// the roll-up lease (core/worker_leases_store.h) and a process that finds it held by another skips its pass;
// inside one process, passes wait for each other. After each of its passes the worker hands what the pass
// freed back to the system (StartAggregator). The worker's thread and the threads a pass shares its
// sites with give way to the request path for the CPU (util/thread_priority.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/database.h"
#include "pipeline/rollup/site_pass.h"
#include "pipeline/rollup/unchanged_sites.h"

namespace zb::pipeline {

inline constexpr int64_t kAggregateEverySeconds = 60;
inline constexpr int64_t kDimHistoryEverySeconds = 300;
inline constexpr size_t kMaxSitesPerList = 20000;
// Past days a site's pass counts again at most: the days it closes (from the first not closed)
// and, besides, marked days that received late events.
inline constexpr size_t kMaxCloseDaysPerPass = 4;
inline constexpr size_t kMaxMarkedDaysPerPass = 8;
inline constexpr size_t kAggregateThreads = 4;
// The roll-up lease runs this long and is renewed between sites once kRollupLeaseRenewSeconds
// have gone, so a process that dies mid-pass holds the others back for at most this long.
inline constexpr int64_t kRollupLeaseSeconds = 300;
inline constexpr int64_t kRollupLeaseRenewSeconds = 60;

// Starts the worker thread (once per process) and returns at once. hand_back gives what a pass
// freed back to the system after each pass (malloc_trim(0) at once when empty). A trim holds each
// arena while it walks it (tens of milliseconds with a busy process's heap) and every request
// that allocates meanwhile waits, so the program hands it to the store threads, which trim once
// /collect is quiet.
void StartAggregator(std::function<void()> hand_back = {});
// Ends the worker: a pass in progress gives up the statements it runs (db/cancel.h) and stops
// before its next site; returns when the thread has ended. Harmless when it never started.
void stop_aggregator();

// One pass over the recently active sites on the process-wide handle (nothing without one).
void AggregateRecent();
// One pass at an explicit time: the sites are rolled up on kAggregateThreads threads at once (each
// statement on a connection of its own); stop, when given, is checked before each site;
// profile, when given, receives the time of each step. With `unchanged` (the worker's own), sites
// whose inputs are as at their last complete roll-up through it are left alone
// (pipeline/rollup/unchanged_sites.h). The caller's db::Cancel (db/cancel.h), when it has one,
// holds on every thread of the pass. Returns the number of sites rolled up or left alone (0
// when another process holds the roll-up lease, or it cannot be taken).
size_t aggregate_pass(db::Database& db, int64_t now, const std::atomic<bool>* stop = nullptr,
                      PassProfile* profile = nullptr, UnchangedSites* unchanged = nullptr);

// The sites with event rows (at most limit) and then with session rows (at most limit more) since
// activity_start, in that order, repeats possible. An error when the event tables cannot be
// listed or the event query fails; a failing session query leaves the event list alone.
Result<std::vector<int64_t>> list_active_sites(db::Database& db, int64_t activity_start,
                                               size_t limit = kMaxSitesPerList);

// What a site's pass counts beyond its own days, and the bookkeeping it leaves after success.
struct SiteCatchUp {
  std::vector<DayWindow> recount;          // past days to count again, oldest first
  std::string closed_before;               // the site's closed days end here after the pass
  std::map<std::string, int64_t> counted;  // the marks the pass counts (cleared after it)
};
// A site's days are closed from its first event on (days without events close at once), up to
// kMaxCloseDaysPerPass a pass, until yesterday; marked days before them are counted again (at
// most kMaxMarkedDaysPerPass a pass, the rest stay marked), marks of days not closed are cleared.
// Days are those of the site's zone (nullptr: the server's).
Result<SiteCatchUp> plan_site_catch_up(db::Database& db, int64_t site_id, int64_t now,
                                       const util::TimeZone* zone = nullptr);

// The dimension-history gate: true at most once per 300 s (the first call of the process is due).
bool aggDimHistoryDue(int64_t now);

}  // namespace zb::pipeline
