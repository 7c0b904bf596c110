#include "pipeline/intake/collect_rate.h"

#include <algorithm>

#include "util/crypto.h"

namespace zb::pipeline {

namespace {

// The first 16 bytes of SHA-256 of the key.
std::string digest(std::string_view key) {
  return util::sha256(key).substr(0, 16);
}

void drop_old(std::vector<std::pair<int64_t, int64_t>>& stamps, int64_t now) {
  const int64_t oldest = now - kCollectRateWindowSeconds;
  auto keep = std::find_if(stamps.begin(), stamps.end(), [&](const auto& s) { return s.first >= oldest; });
  stamps.erase(stamps.begin(), keep);
}

}  // namespace

void CollectRateLimiter::sweep(int64_t now) {
  last_sweep_ = now;
  for (auto it = hits_.begin(); it != hits_.end();) {
    drop_old(it->second, now);
    it = it->second.empty() ? hits_.erase(it) : std::next(it);
  }
}

bool CollectRateLimiter::allow(std::string_view key, int64_t limit, int64_t now) {
  if (limit <= 0) return false;
  const std::string k = digest(key);
  std::lock_guard lock(mu_);
  if (now - last_sweep_ >= kCollectRateWindowSeconds) sweep(now);
  auto it = hits_.find(k);
  if (it == hits_.end()) {
    if (hits_.size() >= max_keys_) sweep(now);
    if (hits_.size() >= max_keys_) return false;
    it = hits_.emplace(k, Stamps{}).first;
  }
  Stamps& stamps = it->second;
  drop_old(stamps, now);
  int64_t count = 0;
  for (const auto& s : stamps) count += s.second;
  if (count >= limit) return false;
  if (!stamps.empty() && stamps.back().first == now) {
    ++stamps.back().second;
  } else {
    stamps.emplace_back(now, 1);
  }
  return true;
}

size_t CollectRateLimiter::keys() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

}  // namespace zb::pipeline
