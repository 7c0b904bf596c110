// Rendering a representative page through RenderBytes: the user-panel shell with a report
// table of 100 rows, a full page record and a language switcher with two locales, as a report
// handler builds it on every request. Reports the page size and the heap allocations per render
// (operator new is counted in this program).
//
//   zb_bench_render [--benchmark_...]
// The installation's templates, language packs and static files come from the source tree; the
// test page is tests/browser/fixtures/fixture_user.html.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "support/page/page_records.h"
#include "util/fs.h"
#include "util/url.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Every allocation is counted. The replacements are kept out of line so the compiler does not
// pair an inlined malloc or free with a new or delete expression (a false mismatch warning).
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace fs = std::filesystem;
using namespace zb;

// A project root whose page set is the installation's plus the test page.
struct Installation {
  fs::path root;

  Installation() {
    root = fs::temp_directory_path() / ("zb-bench-render-" + std::to_string(getpid()));
    fs::path src = ZB_SOURCE_DIR;
    fs::create_directories(root / "template" / "default");
    for (const char* d : {"public", "user", "admin"})
      fs::create_directory_symlink(src / "template" / "default" / d, root / "template" / "default" / d);
    fs::create_directory_symlink(src / "tests" / "browser" / "fixtures",
                                 root / "template" / "default" / "zz_test");
    fs::create_directory_symlink(src / "language", root / "language");
    fs::create_directory_symlink(src / "static", root / "static");
    (void)util::write_file(
        root / "config.json",
        R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},)"
        R"("app":{"name":"Acme Insights","logo":"Acme Insights","logo_icon":"bx-bar-chart-alt-2"},)"
        R"("language":{"default":"en","enable_switch":true}})");
    core::SetProjectRoot(root.string());
    core::set_language_dir((root / "language").string());
    auto c = core::LoadConfig((root / "config.json").string());
    auto l = core::InitLocales();
    auto t = core::ReloadTemplates();
    if (!c || !l || !t) {
      std::fprintf(stderr, "render bench: set-up failed: %s\n",
                   (!c   ? c.error()
                    : !l ? l.error()
                         : t.error())
                       .message.c_str());
      std::exit(1);
    }
  }
  ~Installation() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Installation& installation() {
  static Installation inst;
  return inst;
}

http::Request reportRequest() {
  http::Request r;
  r.method = "GET";
  r.path = r.raw_path = "/user/pages";
  r.raw_query = "site_ref=Vb2Kc9sPq4Lm8XwT0rZa1e&day_from=2024-05-01&day_to=2024-05-30&ok=1";
  r.target = r.path + "?" + r.raw_query;
  r.query = util::parse_query(r.raw_query);
  core::ContextWithLocale(r, "en");
  return r;
}

void BM_RenderReportPage(benchmark::State& state) {
  installation();
  http::Request req = reportRequest();
  core::RequestBinding bind(&req);
  const core::TemplateData base = test::UserPanelRecord(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    core::TemplateData d = base;  // every request starts its own record
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    auto page = core::RenderBytes("fixture_user.html", d);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    bytes = page->size();
    benchmark::DoNotOptimize(page->data());
  }
  state.counters["page_KB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["allocs/render"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_RenderReportPage)->Arg(100)->Unit(benchmark::kMicrosecond);

// The public not-found page (layout only, about 3 KB): the fixed cost of a render, record
// completion included.
void BM_RenderNotFoundPage(benchmark::State& state) {
  installation();
  http::Request req = reportRequest();
  req.path = req.raw_path = "/no-such-page";
  core::RequestBinding bind(&req);
  size_t bytes = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    core::TemplateData d;
    d.ErrorPath = req.path;
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    auto page = core::RenderBytes("404.html", d);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    bytes = page->size();
    benchmark::DoNotOptimize(page->data());
  }
  state.counters["page_KB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["allocs/render"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderNotFoundPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
