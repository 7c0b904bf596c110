// What one captcha picture costs: the whole picture (noise, the code in the installation's font,
// PNG, data URL) on one thread and on several at once, and the PNG step alone. Run from the
// source tree, so that the font of static/fonts/ is found (scripts/setup puts it there).
//
//   zb_bench_captcha [--benchmark_...]
#include <benchmark/benchmark.h>

#include <string>

#include "accounts/captcha.h"
#include "accounts/captcha_detail.h"

namespace {

using namespace zb;

void BM_CaptchaPicture(benchmark::State& state) {
  if (!accounts::detail::loadFont()) return state.SkipWithError("no font under static/fonts/");
  size_t bytes = 0;
  for (auto _ : state) {
    auto image = accounts::GenerateCaptchaImage("W7KX");
    if (!image) return state.SkipWithError(image.error().message.c_str());
    bytes += image->size();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CaptchaPicture)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 8)->UseRealTime();

void BM_CaptchaPng(benchmark::State& state) {
  accounts::detail::Picture p(accounts::detail::kCaptchaWidth, accounts::detail::kCaptchaHeight);
  p.fill(accounts::detail::kCaptchaBackground);
  accounts::detail::CaptchaRandom rng;
  accounts::detail::drawCaptchaNoiseDots(p, rng);
  accounts::detail::drawCaptchaNoiseLines(p, rng);
  accounts::detail::drawCaptchaText(p, "W7KX", rng);
  size_t bytes = 0;
  for (auto _ : state) bytes = accounts::detail::encode_png(p)->size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptchaPng)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
