#pragma once
// The collection rate rule: at most `limit` accepted requests per rate key (trimmed site key,
// ":", client address) in any 60 s; a stamp exactly 60 s old still counts and a refused request
// adds none. Keys are kept as digests (the address never sits in memory in clear), keys idle for
// more than 60 s are swept, and the map is bounded: when it is full of live keys a new key is
// refused rather than let through unlimited.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zb::pipeline {

inline constexpr int64_t kCollectRateWindowSeconds = 60;
inline constexpr size_t kCollectRateMaxKeys = 100000;

class CollectRateLimiter {
 public:
  explicit CollectRateLimiter(size_t max_keys = kCollectRateMaxKeys) : max_keys_(max_keys) {}

  // Records the request when it is allowed.
  bool allow(std::string_view key, int64_t limit, int64_t now);
  size_t keys() const;

 private:
  // Accepted requests by second, oldest first.
  using Stamps = std::vector<std::pair<int64_t, int64_t>>;
  void sweep(int64_t now);

  const size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Stamps> hits_;
  int64_t last_sweep_ = 0;
};

}  // namespace zb::pipeline
