// What classifying one event's URL fields and user agent costs, from typical sizes up to the
// largest field the collection endpoint lets through (a body of collect.max_body_bytes, 65536
// by default, that is almost all one path or referrer). Path and referrer are cut to their
// column before they are read, so the large cases cost about what a full column costs.
//
//   zb_bench_classify [--benchmark_...]
// The "uncut" case parses a whole large referrer the way it was read before the cut, for
// comparison.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/classify/classify.h"
#include "pipeline/classify/privacy.h"
#include "util/url.h"

namespace {

using namespace zb;

constexpr size_t kLargestField = 65000;

constexpr const char* kChrome =
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
    "Safari/537.36";

std::string repeat_to(std::string_view head, std::string_view unit, size_t size) {
  std::string s(head);
  while (s.size() + unit.size() <= size) s.append(unit);
  return s;
}

// Path shapes: many segments with identifiers, many escapes, a long query of many pairs.
std::string path_of(int shape, size_t size) {
  switch (shape) {
    case 0:
      return repeat_to("/shop", "/item/12345", size);
    case 1:
      return repeat_to("/", "%E4%B8%AD%2F", size);
    default:
      return repeat_to("/search?token=secret", "&k=v%20w", size);
  }
}

void BM_PathField(benchmark::State& state) {
  const std::string path = path_of(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    std::string stored = pipeline::StripSensitiveQueryFromPath(path);
    std::string tmpl = pipeline::URLTemplate(stored);
    benchmark::DoNotOptimize(stored);
    benchmark::DoNotOptimize(tmpl);
  }
  state.SetLabel(std::to_string(path.size()) + " bytes");
}
BENCHMARK(BM_PathField)->ArgsProduct({{0, 1, 2}, {60, static_cast<int64_t>(kLargestField)}});

std::string referrer_of(size_t size) {
  return repeat_to("https://www.google.com/search?q=red+shoes&token=t", "&x=%E4%B8%AD;y", size);
}

void BM_ReferrerField(benchmark::State& state) {
  const std::string ref = referrer_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string stored = pipeline::StripSensitiveQuery(ref);
    pipeline::ChannelInfo ch = pipeline::DetectChannel(stored, {}, kChrome);
    benchmark::DoNotOptimize(stored);
    benchmark::DoNotOptimize(ch);
  }
  state.SetLabel(std::to_string(ref.size()) + " bytes");
}
BENCHMARK(BM_ReferrerField)->Arg(60)->Arg(kLargestField);

// For comparison: parsing and rebuilding a whole large referrer, as it was done uncut.
void BM_ReferrerUncutReference(benchmark::State& state) {
  const std::string ref = referrer_of(kLargestField);
  for (auto _ : state) {
    auto url = util::url_parse(ref);
    util::Values q = util::parse_query(url ? url->raw_query : "");
    std::string out = q.encode();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::to_string(ref.size()) + " bytes");
}
BENCHMARK(BM_ReferrerUncutReference);

// The user agent is read once per batch (device, system, browser and the bot check); of it only
// the first 512 bytes, so a 1 MiB agent costs what a 512-byte one does.
void BM_UserAgent(benchmark::State& state) {
  const size_t sizes[] = {0, 8192, 1 << 20};
  const std::string ua =
      state.range(0) == 0 ? std::string(kChrome) : repeat_to(kChrome, " Extra/1.0", sizes[state.range(0)]);
  for (auto _ : state) {
    pipeline::AgentInfo agent = pipeline::classify_agent(ua);
    benchmark::DoNotOptimize(agent);
  }
  state.SetLabel(std::to_string(ua.size()) + " bytes");
}
BENCHMARK(BM_UserAgent)->Arg(0)->Arg(1)->Arg(2);

// The per-event rest of the channel once the agent is known: campaign, referrer host, tables.
void BM_ChannelPerEvent(benchmark::State& state) {
  const std::vector<std::string> own = pipeline::own_site_hosts(std::vector<std::string>{"shop.example"});
  const std::string refs[] = {"https://www.google.co.uk/search?q=shoes", "https://blog.shop.example/p",
                              "https://news.ycombinator.com/item?id=1", "https://www.example.org/a"};
  for (auto _ : state) {
    for (const std::string& r : refs) {
      pipeline::ChannelInfo ch = pipeline::detect_channel(r, {}, false, own);
      benchmark::DoNotOptimize(ch);
    }
  }
  state.SetLabel("4 referrers");
}
BENCHMARK(BM_ChannelPerEvent);

}  // namespace

BENCHMARK_MAIN();
