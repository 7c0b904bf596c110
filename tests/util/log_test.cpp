// The summarised warnings: a few lines of a kind a minute, then one line that counts the rest.
#include "util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace zb::util {
namespace {

using namespace std::chrono_literals;

TEST(LogSummary, AKindWritesAFewLinesAMinuteAndCountsTheRest) {
  test::LogCapture log;
  std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
  LogSummary s(3, [&] { return now; });
  for (int i = 0; i < 10; ++i) s.write("[oauth] token exchange:", "bogus " + std::to_string(i));
  s.write("[captcha]", "other kind");  // kinds are counted apart
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[oauth] token exchange: bogus 0", "[oauth] token exchange: bogus 1",
                                      "[oauth] token exchange: bogus 2", "[captcha] other kind"}));
  log.clear();
  now += 59s;
  s.flush();  // the minute is not over
  EXPECT_TRUE(log.lines().empty());
  now += 1s;
  s.flush();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[oauth] token exchange: … and 7 more in the last minute"});
  log.clear();

  // The next minute starts afresh; its summary is also written with the first line after it.
  for (int i = 0; i < 4; ++i) s.write("[oauth] token exchange:", "again");
  now += 61s;
  s.write("[oauth] token exchange:", "later");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[oauth] token exchange: again", "[oauth] token exchange: again", "[oauth] token exchange: again",
          "[oauth] token exchange: … and 1 more in the last minute", "[oauth] token exchange: later"}));
  log.clear();
  now += 60s;
  s.flush();  // nothing was left out: nothing to say
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zb::util
