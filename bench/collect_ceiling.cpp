// The ceiling of bench/collect.sh: ROWS event rows written straight into this month's event
// table by multi-row INSERTs (ROWS_PER_INSERT rows per statement, each statement committed on
// its own, as the store pool commits one batch) from THREADS threads, with nothing else: no
// request, no classification, no session or usage row. Prints rows, seconds and rows/s.
//
// Usage: zb_bench_collect_ceiling HOST PORT USER PASSWORD DATABASE ROWS [THREADS [ROWS_PER_INSERT [SITES]]]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "pipeline/event_insert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"

using namespace zb;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(
        stderr,
        "usage: zb_bench_collect_ceiling HOST PORT USER PASSWORD DATABASE ROWS [THREADS [ROWS_PER_INSERT "
        "[SITES]]]\n");
    return 2;
  }
  core::Config cfg = bench::database_config(argv);
  const int64_t rows = std::atoll(argv[6]);
  const int threads = argc > 7 ? std::atoi(argv[7]) : 8;
  const int64_t per = argc > 8 ? std::atoll(argv[8]) : 10;
  const int64_t sites = argc > 9 ? std::atoll(argv[9]) : 100;
  auto db = core::InitDB(&cfg);
  if (!db) {
    std::fprintf(stderr, "ceiling: db: %s\n", db.error().message.c_str());
    return 1;
  }
  const int64_t now = pipeline::now_unix();
  const std::string table = pipeline::EventTableForUnix(now);
  if (auto made = pipeline::EnsureEventTable(**db, table); !made) {
    std::fprintf(stderr, "ceiling: table: %s\n", made.error().message.c_str());
    return 1;
  }

  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      bench::EventMaker maker(1000 + t);
      const std::string full = pipeline::event_insert_sql(table, static_cast<size_t>(per));
      while (!failed) {
        const int64_t first = next.fetch_add(per);
        if (first >= rows) return;
        const int64_t n = std::min(per, rows - first);
        db::Args args;
        for (int64_t i = 0; i < n; ++i) {
          const int64_t site = 1 + static_cast<int64_t>(maker.next(static_cast<uint64_t>(sites)));
          const int64_t v = static_cast<int64_t>(maker.next(1000));
          const auto& source = bench::kSources[maker.next(bench::kSources.size())];
          pipeline::append_event_row_args(
              args, maker.make(site, bench::bench_id('v', site, v), bench::bench_id('s', site, v),
                               bench::kPaths[v % 12], source, false, now));
        }
        const std::string sql = n == per ? full : pipeline::event_insert_sql(table, static_cast<size_t>(n));
        // A deadlock or lock wait time-out is run again, as the store pool does.
        for (int attempt = 0;; ++attempt) {
          auto done = (*db)->raw_pool().exec(sql, args);
          if (done) break;
          if ((done.error().code == 1213 || done.error().code == 1205) && attempt < 10) continue;
          std::fprintf(stderr, "ceiling: insert: %s\n", done.error().message.c_str());
          failed = true;
          break;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::printf("rows=%lld seconds=%.2f rows_per_s=%.0f\n", static_cast<long long>(rows), seconds,
              rows / seconds);
  return 0;
}
