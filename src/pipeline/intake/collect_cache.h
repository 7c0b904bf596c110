#pragma once
// The request-side lookups of /collect, kept for at most 2 s: by site key, the live site with its
// owner and the origin_or_host entries of its zb_site_origins rows; by (owner, site, month), the
// monthly usage count, raised at once by every batch this process stores. A change made elsewhere
// (a site paused or deleted, an owner disabled, hosts edited, usage written by another process)
// reaches /collect at most 2 s late. Only sites that exist are kept, and both maps are bounded
// (when one is full of fresh entries it is emptied).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "pipeline/intake/collect_store.h"

namespace zb::pipeline {

inline constexpr int64_t kCollectCacheMillis = 2000;
inline constexpr size_t kCollectCacheMaxEntries = 10000;

struct CachedSite {
  CollectSite site;
  std::vector<std::string> origins;  // origin_or_host of the site's rows, as stored
};

// (owner, site, month)
using UsageKey = std::tuple<int64_t, int64_t, std::string>;

class CollectLookupCache {
 public:
  std::optional<CachedSite> site(const std::string& site_key, int64_t now_ms);
  void put_site(const std::string& site_key, CachedSite value, int64_t now_ms);
  std::optional<int64_t> usage(const UsageKey& key, int64_t now_ms);
  void put_usage(const UsageKey& key, int64_t count, int64_t now_ms);
  // Raises a kept count by events just stored (nothing when the count is not kept).
  void add_usage(const UsageKey& key, int64_t events);
  void clear();

 private:
  template <class T>
  struct Kept {
    T value;
    int64_t at_ms = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Kept<CachedSite>> sites_;
  std::map<UsageKey, Kept<int64_t>> usage_;
};

// The process-wide cache HandleCollect and the store pool use.
CollectLookupCache& collect_lookup_cache();
// Milliseconds of a monotonic clock, for the cache's ages.
int64_t collect_cache_now_ms();

}  // namespace zb::pipeline
