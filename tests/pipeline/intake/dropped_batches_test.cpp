// Dropped batches are told one line per site with their numbers: once the site's drops have
// paused, once a stream of them has gone on for a while, and all of them when asked.
#include "pipeline/intake/dropped_batches.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace zb::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(DroppedBatches, OneLinePerSiteOnceItsDropsPauseOrHaveGoneOnAWhile) {
  const auto t0 = DroppedBatches::Clock::now();
  test::LogCapture log;
  DroppedBatches dropped;
  // Site 2: a burst; site 3: a batch every second, for longer than a line waits at most.
  for (int i = 0; i < 500; ++i) dropped.add(2, 5, t0 + i * 1ms);
  for (int s = 0; s * 1000ms < kDroppedAtMost + 2s; ++s) {
    dropped.add(3, 1, t0 + s * 1000ms);
    dropped.log_due(t0 + s * 1000ms + 1ms);
  }
  const std::string burst = "[collect] batch dropped: site=2 batches=500 events=2500 no longer collects";
  EXPECT_EQ(log.count(burst), 1u);
  // The stream was told once, when its first drop was kDroppedAtMost old.
  const int64_t told = kDroppedAtMost / 1000ms + 1;
  EXPECT_EQ(log.count("site=3 batches=" + std::to_string(told) + " events=" + std::to_string(told) + " "),
            1u);
  EXPECT_EQ(log.count("no longer collects"), 2u);
  // What it dropped since is told at the end.
  dropped.log_all();
  EXPECT_EQ(log.count("site=3 batches=1 events=1 no longer collects"), 1u);
  EXPECT_EQ(log.count("no longer collects"), 3u);
  dropped.log_all();
  EXPECT_EQ(log.count("no longer collects"), 3u);
}

}  // namespace
}  // namespace zb::pipeline
