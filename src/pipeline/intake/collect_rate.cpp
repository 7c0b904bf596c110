/*
 * Counts accepted requests per key in a sliding window. allow() digests the key and, under the
 * mutex, first lets a few idle keys go. It then finds or adds the key's entry, dropping the key
 * used longest ago when the table is full, moves the key to the back of uses_, and sums its
 * per-second stamps against the limit. hits_ and uses_ gain and lose the same digests together.
 */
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
  // Stamps are oldest first, so the first one inside the window marks the cut. At now 1000, a
  // stamp at 940 stays and one at 939 goes.
  auto keep = std::find_if(stamps.begin(), stamps.end(), [&](const auto& s) { return s.first >= oldest; });
  stamps.erase(stamps.begin(), keep);
}

}  // namespace

void CollectRateLimiter::drop_idle(int64_t now) {
  const int64_t oldest = now - kCollectRateWindowSeconds;
  for (size_t n = 0; n < kCollectRateDropPerRequest && !uses_.empty(); ++n) {
    auto it = hits_.find(uses_.front());
    if (!it->second.stamps.empty() && it->second.stamps.back().first >= oldest) return;
    hits_.erase(it);
    uses_.pop_front();
  }
}

bool CollectRateLimiter::allow(std::string_view key, int64_t limit, int64_t now) {
  // A zero or negative limit refuses without creating an entry.
  if (limit <= 0) return false;
  const std::string k = digest(key);
  std::lock_guard lock(mu_);
  drop_idle(now);
  auto it = hits_.find(k);
  if (it == hits_.end()) {
    if (hits_.size() >= max_keys_) {  // the key used longest ago starts over
      hits_.erase(uses_.front());
      uses_.pop_front();
    }
    uses_.push_back(k);
    it = hits_.emplace(k, Entry{Stamps{}, std::prev(uses_.end())}).first;
  } else {
    // A refused request still moves the key to the back.
    uses_.splice(uses_.end(), uses_, it->second.use);
  }
  Stamps& stamps = it->second.stamps;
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
