#include "accounts/rate_limit.h"

#include <ctime>

namespace zb::accounts {

namespace {

constexpr int64_t kSweepEvery = 60;

// The stamps still inside the window.
size_t live_stamps(std::deque<int64_t>& stamps, int64_t window, int64_t now) {
  while (!stamps.empty() && stamps.front() < now - window) stamps.pop_front();
  return stamps.size();
}

AttemptLimiter& process_limiter() {
  static AttemptLimiter limiter;
  return limiter;
}

int64_t now_seconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

bool AttemptLimiter::allow(const std::string& key, size_t limit, int64_t window, int64_t now) {
  std::lock_guard lock(mu_);
  if (now >= next_sweep_) {
    sweep_locked(now);
    next_sweep_ = now + kSweepEvery;
  }
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (limit == 0) return false;
    if (keys_.size() >= cap_) {
      keys_.erase(uses_.front());
      uses_.pop_front();
    }
    uses_.push_back(key);
    it = keys_.emplace(key, Entry{{}, window, std::prev(uses_.end())}).first;
  } else {
    uses_.splice(uses_.end(), uses_, it->second.use);
  }
  Entry& e = it->second;
  e.window = window;
  if (live_stamps(e.stamps, window, now) >= limit) return false;
  e.stamps.push_back(now);
  return true;
}

bool AttemptLimiter::full(const std::string& key, size_t limit, int64_t window, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return limit == 0;
  return live_stamps(it->second.stamps, window, now) >= limit;
}

void AttemptLimiter::sweep_locked(int64_t now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    const Entry& e = it->second;
    if (e.stamps.empty() || e.stamps.back() < now - e.window) {
      uses_.erase(e.use);
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t AttemptLimiter::size() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

bool authRateAllow(const std::string& key, size_t limit, int64_t window_seconds) {
  return process_limiter().allow(key, limit, window_seconds, now_seconds());
}

bool authRateFull(const std::string& key, size_t limit, int64_t window_seconds) {
  return process_limiter().full(key, limit, window_seconds, now_seconds());
}

}  // namespace zb::accounts
