#pragma once
// The attempt limiter of the sign-in, registration and forgotten-password forms: per key (form
// and client address) a sliding window of attempt times. An attempt over the limit is refused
// and not recorded, so a client that keeps trying is let in again as soon as its oldest attempt
// leaves the window. Keys whose attempts have all left their window are swept once a minute, so
// the map holds only the keys of the last hour or so.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zb::accounts {

class AttemptLimiter {
 public:
  // now and window in Unix seconds.
  bool allow(const std::string& key, size_t limit, int64_t window, int64_t now);
  size_t size();

 private:
  struct Entry {
    std::deque<int64_t> stamps;
    int64_t window = 0;
  };
  void sweep_locked(int64_t now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
  int64_t next_sweep_ = 0;
};

// The process-wide limiter at the current time: true when the attempt is allowed (and recorded).
bool authRateAllow(const std::string& key, size_t limit, int64_t window_seconds);

}  // namespace zb::accounts
