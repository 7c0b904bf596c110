#pragma once
// The collection rate rule: at most `limit` accepted requests per rate key in any 60 s; a stamp
// exactly 60 s old still counts and a refused request adds none.
//
// Two bounded tables, so that no client can take the room of the visitors of real sites:
// - keys of sites the intake knows (a live site met within the last minutes,
//   CollectLookupCache::known_site): the site key and the client (util::client_block);
// - everything else: one entry per client for all the keys it sends that name no known site, so
//   random or dead keys cost one small entry per client and never touch the first table.
// Keys are kept as digests (the address never sits in memory in clear). A table at its cap lets
// the key used longest ago go, so a full table never refuses a request for its fullness (a
// forgotten key only starts over). Keys idle for over 60 s go from the front of the order of use,
// a few with each request: no request ever walks the whole table.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zb::pipeline {

inline constexpr int64_t kCollectRateWindowSeconds = 60;
inline constexpr size_t kCollectRateMaxKeys = 100000;
inline constexpr size_t kCollectRateMaxUnknownKeys = 10000;
// Idle keys let go by one request at most (each request adds one key at most, so they keep up).
inline constexpr size_t kCollectRateDropPerRequest = 4;

// One table of rate keys: a sliding 60 s window per key, at most max_keys keys.
class CollectRateLimiter {
 public:
  explicit CollectRateLimiter(size_t max_keys = kCollectRateMaxKeys) : max_keys_(max_keys ? max_keys : 1) {}

  // Records the request when it is allowed.
  bool allow(std::string_view key, int64_t limit, int64_t now);
  size_t keys() const;

 private:
  // Accepted requests by second, oldest first.
  using Stamps = std::vector<std::pair<int64_t, int64_t>>;
  struct Entry {
    Stamps stamps;
    std::list<std::string>::iterator use;  // place in uses_
  };
  // Lets go the keys used longest ago while they are idle (no stamp in the window), a few at most.
  void drop_idle(int64_t now);

  const size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> hits_;
  std::list<std::string> uses_;  // digests, the one used longest ago first
};

}  // namespace zb::pipeline
