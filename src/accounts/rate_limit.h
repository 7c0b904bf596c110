#pragma once
// The attempt limiter of the sign-in, registration, forgotten-password and password-change
// forms: per key (form and client) a sliding window of attempt times. An attempt over the limit
// is refused and not recorded, so a client that keeps trying is let in again as soon as its
// oldest attempt leaves the window.
//
// The forms look first (`authRateFull`, which records nothing) and record an attempt only once
// it has passed the captcha (`authRateAllow`), so requests without a solved captcha cannot fill
// the map. The map is bounded: keys whose attempts have all left their window are swept once a
// minute, and at kAttemptLimiterCap keys the key used longest ago gives way to a new one.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zb::accounts {

inline constexpr size_t kAttemptLimiterCap = 100000;

class AttemptLimiter {
 public:
  explicit AttemptLimiter(size_t cap = kAttemptLimiterCap) : cap_(cap ? cap : 1) {}

  // now and window in Unix seconds. True when the attempt is allowed; it is then recorded.
  bool allow(const std::string& key, size_t limit, int64_t window, int64_t now);
  // Whether an attempt now would be refused; records nothing and makes no entry.
  bool full(const std::string& key, size_t limit, int64_t window, int64_t now);
  size_t size();

 private:
  struct Entry {
    std::deque<int64_t> stamps;
    int64_t window = 0;
    std::list<std::string>::iterator use;  // place in uses_
  };
  void sweep_locked(int64_t now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
  std::list<std::string> uses_;  // keys, the one used longest ago first
  size_t cap_;
  int64_t next_sweep_ = 0;
};

// The process-wide limiter at the current time: true when the attempt is allowed (and recorded).
bool authRateAllow(const std::string& key, size_t limit, int64_t window_seconds);
// The process-wide limiter at the current time: true when the key has no attempt left.
bool authRateFull(const std::string& key, size_t limit, int64_t window_seconds);

}  // namespace zb::accounts
