#include "accounts/rate_limit.h"

#include <ctime>

namespace zb::accounts {

namespace {

constexpr int64_t kSweepEvery = 60;

}  // namespace

bool AttemptLimiter::allow(const std::string& key, size_t limit, int64_t window, int64_t now) {
  std::lock_guard lock(mu_);
  if (now >= next_sweep_) {
    sweep_locked(now);
    next_sweep_ = now + kSweepEvery;
  }
  Entry& e = keys_[key];
  e.window = window;
  while (!e.stamps.empty() && e.stamps.front() < now - window) e.stamps.pop_front();
  if (e.stamps.size() >= limit) return false;
  e.stamps.push_back(now);
  return true;
}

void AttemptLimiter::sweep_locked(int64_t now) {
  std::erase_if(keys_, [now](const auto& kv) {
    const Entry& e = kv.second;
    return e.stamps.empty() || e.stamps.back() < now - e.window;
  });
}

size_t AttemptLimiter::size() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

bool authRateAllow(const std::string& key, size_t limit, int64_t window_seconds) {
  static AttemptLimiter limiter;
  return limiter.allow(key, limit, window_seconds, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace zb::accounts
