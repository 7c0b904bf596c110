#pragma once
// The request-side lookups of /collect, kept for at most 2 s: by site key, the live site with its
// owner and the origin_or_host entries of its zb_site_origins rows; by (owner, month), the
// owner's monthly usage over all their sites, raised at once by every batch this process stores.
// A change made elsewhere (a site paused or deleted, an owner disabled, hosts edited, usage
// written by another process) reaches /collect at most 2 s late while the database answers; one
// that does not answer in time leaves the requests to what is kept (collect_refresh.h). Only
// sites that exist are kept,
// and both maps are bounded (when one is full of entries it may drop, it is emptied).
//
// The monthly cap is held against the batches in flight too: an accepted batch reserves its
// events until it is stored (or lost), and a request is refused once what is stored and what is
// reserved reach the cap. So concurrent batches overshoot the cap by at most the last batch let
// in, never by every batch that passed the check before the first was stored.
//
// A site stays known for the rate rule (collect_rate.h) for kCollectKnownSiteMillis after it was
// last read as live and collecting, although its row is read again after 2 s. Entries that are
// used often are read again before they run out, in the background (collect_refresh.h).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pipeline/intake/collect_store.h"

namespace zb::pipeline {

inline constexpr int64_t kCollectCacheMillis = 2000;
inline constexpr int64_t kCollectKnownSiteMillis = 10 * 60 * 1000;
inline constexpr size_t kCollectCacheMaxEntries = 10000;

struct CachedSite {
  CollectSite site;
  std::vector<std::string> origins;  // origin_or_host of the site's rows, as stored
};

// (owner, month)
using UsageKey = std::tuple<int64_t, std::string>;

class CollectLookupCache {
 public:
  // The entry when it is younger than kCollectCacheMillis (its age in *age_ms when given).
  std::optional<CachedSite> site(const std::string& site_key, int64_t now_ms, int64_t* age_ms = nullptr);
  // The entry kept for the key when it is younger than max_age_ms (for a database outage, when
  // a fresh one cannot be read).
  std::optional<CachedSite> site_kept(const std::string& site_key, int64_t now_ms, int64_t max_age_ms);
  void put_site(const std::string& site_key, CachedSite value, int64_t now_ms);
  // The key names no site (any more): nothing is kept for it.
  void forget_site(const std::string& site_key);
  // Whether the key was read as a live, collecting site of an active owner within the last
  // kCollectKnownSiteMillis.
  bool known_site(const std::string& site_key, int64_t now_ms);
  // Every key known_site holds, with its entry, in key order.
  std::vector<std::pair<std::string, CachedSite>> known_sites(int64_t now_ms);
  // The stored count as last read (and raised since), without the reservations, when it was read
  // less than kCollectCacheMillis ago (how long ago in *age_ms when given).
  std::optional<int64_t> usage(const UsageKey& key, int64_t now_ms, int64_t* age_ms = nullptr);
  void put_usage(const UsageKey& key, int64_t count, int64_t now_ms);
  // Reserves events against cap (0 or below: no cap) unless the stored count as kept (0 when
  // none is) and the reservations have reached it; false then, and nothing is reserved.
  bool reserve(const UsageKey& key, int64_t events, int64_t cap);
  // A batch is done: its reservation goes, and the kept count grows by what was stored.
  void settle(const UsageKey& key, int64_t reserved, int64_t stored);
  // Events reserved by batches not yet done.
  int64_t reserved(const UsageKey& key);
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
  std::map<UsageKey, int64_t> reserved_;  // only keys with batches in flight
};

// The process-wide cache HandleCollect and the store pool use.
CollectLookupCache& collect_lookup_cache();
// Milliseconds of a monotonic clock, for the cache's ages.
int64_t collect_cache_now_ms();

}  // namespace zb::pipeline
