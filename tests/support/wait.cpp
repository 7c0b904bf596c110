/*
 * Polls cond every 10 ms until it holds or limit passes, then tries it once more, so a zero limit
 * still checks once.
 */
#include "support/wait.h"

#include <thread>

namespace zb::test {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace zb::test
