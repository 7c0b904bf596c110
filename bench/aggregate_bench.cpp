// Aggregation passes over a fixture of SITES sites with EVENTS_PER_SITE events each today, on an
// empty database with the base schema (bench/aggregate.sh makes one per fixture).
//
// The fixture: per site a goal ("signup") and a two-step funnel; visits of about five events
// (a page view, then the mix of bench/bench_events.h), two visits per visitor, one in twenty
// from a bot, spread over the whole of today, with the session rows the intake would have
// written. Then four passes of the worker at 23:59 of today (the time every pass is handed), so
// that the day is complete whatever the time of the run, all remembering what they rolled up as
// the worker does: the first with the dimension history and the session backfill due (as after a
// start), the second a steady one with nothing changed, the third a steady one after a visit of
// new events (through the same loader) on one site in ten, the fourth after one on every site.
// Prints per pass: seconds, sites handled and left alone as unchanged, rows read by the database
// per event (the handler read counters), the process's resident memory before the pass and its
// peak during it (the allocator's free memory handed back and the peak reset before each pass),
// and the seconds of each step of the pass. The loaders share the sites; with fewer sites than
// loaders, each site's visits are shared out among them too (a site of millions of events loads
// on every loader).
//
// Usage: zb_bench_aggregate HOST PORT USER PASSWORD DATABASE SITES EVENTS_PER_SITE [THREADS]
#include <fmt/format.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "db/convert.h"
#include "pipeline/event_insert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/multi_row.h"
#include "pipeline/rollup/aggregator.h"
#include "pipeline/sessions.h"

using namespace zb;

namespace {

constexpr int64_t kEventsPerVisit = 5;
constexpr size_t kRowsPerInsert = 1000;

int fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "aggregate bench: %s: %s\n", what.c_str(), e.message.c_str());
  return 1;
}

Result<void> exec(db::Database& db, const std::string& sql, const db::Args& args = {}) {
  auto done = db.raw_pool().exec(sql, args);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The site rows, goals and funnels.
Result<void> load_sites(db::Database& db, int64_t sites) {
  if (auto r = exec(db, "INSERT INTO zb_users (id, username, status) VALUES (1, 'owner', 1)"); !r) return r;
  for (int64_t s = 1; s <= sites; ++s) {
    const db::Args site{s, fmt::format("sk_agg_{:05d}", s), fmt::format("shop{}.example", s)};
    if (auto r = exec(db, "INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (?, 1, ?, ?)", site);
        !r)
      return r;
    if (auto r = exec(db,
                      "INSERT INTO zb_goals (site_id, name, match_type, match_value) VALUES (?, 'Signup', "
                      "'event', 'signup')",
                      {s});
        !r)
      return r;
    if (auto r =
            exec(db,
                 "INSERT INTO zb_funnels (site_id, name, steps_json) VALUES (?, 'Buy', "
                 "'[{\"type\":\"url_prefix\",\"value\":\"/\"},{\"type\":\"event\",\"value\":\"signup\"}]')",
                 {s});
        !r)
      return r;
  }
  return {};
}

// One site's events and sessions, or its share `part` of `parts` (visits part, part + parts, ...).
Result<void> load_site(db::Database& db, const std::string& table, int64_t site, int64_t events, int64_t from,
                       int64_t to, int64_t part = 0, int64_t parts = 1) {
  bench::EventMaker maker(static_cast<uint64_t>(site) * 7919 + static_cast<uint64_t>(part));
  std::vector<pipeline::EventRow> rows;
  std::vector<pipeline::SessionBatchEntry> sessions;
  const int64_t visits = std::max<int64_t>(1, events / kEventsPerVisit);
  auto flush_rows = [&]() -> Result<void> {
    if (rows.empty()) return {};
    db::Args args;
    for (auto& r : rows) pipeline::append_event_row_args(args, std::move(r));
    auto done = exec(db, pipeline::event_insert_sql(table, rows.size()), args);
    rows.clear();
    return done;
  };
  auto flush_sessions = [&]() -> Result<void> {
    if (sessions.empty()) return {};
    auto done = pipeline::in_transaction(
        db.raw_pool(), [&](db::Tx& tx) { return pipeline::upsert_session_batch(tx, site, sessions); });
    sessions.clear();
    return done;
  };
  for (int64_t k = part; k < visits; k += parts) {
    const std::string visitor = bench::bench_id('v', site, k / 2);
    const std::string session = bench::bench_id('s', site, k);
    const auto& source = bench::kSources[k % bench::kSources.size()];
    const bool bot = k % 20 == 0;
    int64_t ts =
        from + static_cast<int64_t>(maker.next(static_cast<uint64_t>(std::max<int64_t>(1, to - from))));
    pipeline::SessionBatchEntry entry;
    entry.session_id = session;
    const int64_t n = std::min(kEventsPerVisit, events - k * kEventsPerVisit);
    for (int64_t j = 0; j < n; ++j, ts = std::min(ts + 15, to)) {
      const std::string_view path = bench::kPaths[(k + j * (j % 2)) % bench::kPaths.size()];
      pipeline::EventRow e = j == 0
                                 ? maker.make_typed(site, visitor, session, path, source, bot, ts, "pageview")
                                 : maker.make(site, visitor, session, path, source, bot, ts);
      pipeline::SessionEvent sev{e.channel,
                                 e.search_engine,
                                 e.search_keyword,
                                 bot,
                                 "desktop",
                                 "Windows",
                                 "Chrome",
                                 "",
                                 "",
                                 e.event_type,
                                 e.ts};
      const std::string ip = fmt::format("{:032x}", static_cast<uint64_t>(site * 1000003 + k / 2));
      sev.ip_hash = ip;
      sev.ip_masked = "10.0.*.*";
      pipeline::fold_session_event(entry, j == 0, visitor, e.path, sev);
      rows.push_back(std::move(e));
      if (rows.size() >= kRowsPerInsert)
        if (auto r = flush_rows(); !r) return r;
    }
    sessions.push_back(std::move(entry));
    if (sessions.size() >= kRowsPerInsert)
      if (auto r = flush_sessions(); !r) return r;
  }
  if (auto r = flush_rows(); !r) return r;
  return flush_sessions();
}

// A statement of the bench's own whose failure only weakens what is printed.
void try_text(db::Database& db, const std::string& sql) {
  if (auto done = db.raw_pool().exec_text(sql); !done)
    std::fprintf(stderr, "aggregate bench: %s: %s\n", sql.c_str(), done.error().message.c_str());
}

// A figure of /proc/self/status in KiB (0 when it cannot be read).
int64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  }
  return 0;
}

// Hands the allocator's free memory back and starts the peak of resident memory afresh (from what
// is resident now, which it answers in KiB).
int64_t reset_peak_memory() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

int64_t rows_read(db::Database& db) {
  auto v = db.GetOnePrepared(
      "SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
      "('HANDLER_READ_FIRST', 'HANDLER_READ_KEY', 'HANDLER_READ_LAST', 'HANDLER_READ_NEXT', "
      "'HANDLER_READ_PREV', "
      "'HANDLER_READ_RND', 'HANDLER_READ_RND_NEXT')");
  return v && v->has_value() ? db::toInt64(**v) : 0;
}

// The passes at `now` and what they read and spent; before the third, a visit of new events on
// one site in ten, and before the fourth on every site, between from and to: the last hour before
// the pass, so that they lie in today of every site's zone (the rows are written directly, so an
// event of a day the site has closed would be marked by nobody and rightly not counted).
int run_passes(db::Database& db, const std::string& table, int64_t sites, int64_t now, int64_t from,
               int64_t to, int64_t events, size_t pass_count) {
  pipeline::UnchangedSites unchanged;
  struct Pass {
    const char* name;
    int64_t changed_every;  // sites given new events before it: one in this many (0: none)
  };
  const std::array<Pass, 4> passes = {{{"first pass (history and backfill due)", 0},
                                       {"steady pass, nothing changed", 0},
                                       {"steady pass after new events on 10 % of the sites", 10},
                                       {"steady pass after new events on every site", 1}}};
  for (const Pass& pass : std::span(passes).first(std::min(pass_count, passes.size()))) {
    const char* name = pass.name;
    if (pass.changed_every > 0) {
      int64_t changed = 0;
      const auto load_start = std::chrono::steady_clock::now();
      for (int64_t s = 1; s <= sites; s += pass.changed_every, ++changed) {
        if (auto r = load_site(db, table, s, kEventsPerVisit, from, to); !r)
          return fail(fmt::format("new events of site {}", s), r.error());
      }
      std::printf("  %lld events more on %lld sites in %.1f s\n",
                  static_cast<long long>(changed * kEventsPerVisit), static_cast<long long>(changed),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count());
    }
    const int64_t rss_before = reset_peak_memory();
    const int64_t read_before = rows_read(db);
    const auto start = std::chrono::steady_clock::now();
    pipeline::PassProfile p;
    const size_t handled = pipeline::aggregate_pass(db, now, nullptr, &p, &unchanged);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t read = rows_read(db) - read_before;
    std::printf(
        "  %s: %.2f s, %zu sites handled (%zu of them unchanged and left alone), %.2f rows read per "
        "event (%lld rows); resident memory %.1f MiB before, peak %.1f MiB\n",
        name, seconds, handled, p.sites_skipped,
        events > 0 ? static_cast<double>(read) / static_cast<double>(events) : 0.0,
        static_cast<long long>(read), static_cast<double>(rss_before) / 1024.0,
        static_cast<double>(status_kib("VmHWM:")) / 1024.0);
    std::printf(
        "    steps (s, summed over the sites of all threads): list sites %.2f, event read and counting %.2f, "
        "session backfill %.2f, hourly %.2f, daily %.2f, dimensions today %.2f, dimensions of the two days "
        "before %.2f, goals and funnels %.2f, clicks heat and scroll %.2f, past days counted again %.2f; %zu "
        "sites by grouped queries\n",
        p.list_sites, p.read, p.backfill, p.hourly, p.daily, p.dims_today, p.dims_history, p.goals, p.heat,
        p.recount, p.sites_by_queries);
    std::fflush(stdout);  // progress shows while the next pass runs, also into a file
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(
        stderr,
        "usage: zb_bench_aggregate HOST PORT USER PASSWORD DATABASE SITES EVENTS_PER_SITE [THREADS]\n");
    return 2;
  }
  core::Config cfg = bench::database_config(argv);
  const int64_t sites = std::atoll(argv[6]);
  const int64_t per_site = std::atoll(argv[7]);
  const int threads = argc > 8 ? std::atoi(argv[8]) : 8;
  auto opened = core::InitDB(&cfg);
  if (!opened) return fail("db", opened.error());
  db::Database& db = **opened;

  const int64_t from = pipeline::local_midnight(pipeline::now_unix());
  const int64_t now = pipeline::add_local_days(from, 1) - 60;  // 23:59 of today
  const std::string table = pipeline::EventTableForUnix(now);
  if (auto r = pipeline::EnsureEventTable(db, table); !r) return fail("event table", r.error());
  // PASSES=n (environment) runs only the first n of the four passes.
  const char* passes_env = std::getenv("PASSES");
  const size_t pass_count = passes_env != nullptr ? static_cast<size_t>(std::atoll(passes_env)) : 4;
  // REUSE=1 (environment) runs the passes over a fixture an earlier run left in the database
  // (to compare builds on the same rows).
  const char* reuse = std::getenv("REUSE");
  if (reuse != nullptr && std::string(reuse) == "1")
    return run_passes(db, table, sites, now, now - 3600, now - 60, sites * per_site, pass_count);
  if (auto r = load_sites(db, sites); !r) return fail("sites", r.error());
  const auto load_start = std::chrono::steady_clock::now();
  // The work of the loaders: (site, share) for each site's shares.
  const int64_t parts = std::max<int64_t>(1, threads / std::max<int64_t>(1, sites));
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> loaders;
  for (int t = 0; t < threads; ++t) {
    loaders.emplace_back([&] {
      for (int64_t w = next++; w < sites * parts && !failed; w = next++) {
        const int64_t s = 1 + w / parts;
        if (auto r = load_site(db, table, s, per_site, from, now - 60, w % parts, parts); !r) {
          fail(fmt::format("load site {}", s), r.error());
          failed = true;
        }
      }
    });
  }
  for (auto& t : loaders) t.join();
  if (failed) return 1;
  const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
  const int64_t events = sites * per_site;
  std::printf("fixture: %lld sites x %lld events = %lld events today, loaded in %.1f s\n",
              static_cast<long long>(sites), static_cast<long long>(per_site), static_cast<long long>(events),
              load_s);
  // CLUSTERED=1 (environment) measures the event table clustered by site and time instead of the
  // defined layout (primary key id): a possible next step, not what the program creates.
  if (const char* c = std::getenv("CLUSTERED"); c != nullptr && std::string(c) == "1") {
    const auto alter_start = std::chrono::steady_clock::now();
    try_text(db, "ALTER TABLE `" + table +
                     "` DROP PRIMARY KEY, ADD PRIMARY KEY (site_id, ts, id), ADD KEY idx_id (id)");
    std::printf("  event table clustered by (site_id, ts, id) in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - alter_start).count());
  }
  // Statistics of the fresh tables, as a server that has run a while has them.
  try_text(db, "ANALYZE TABLE `" + table + "`, zb_sessions");

  return run_passes(db, table, sites, now, now - 3600, now - 60, events, pass_count);
}
