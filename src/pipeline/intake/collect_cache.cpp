/*
 * Implements the process-wide lookup cache of /collect: one mutex guards three maps, sites by key
 * with the time each was stored, usage counts by (owner, month) with their read time, and the
 * events reserved by batches in flight. Readers compare now_ms with the stored time against a
 * window: kCollectCacheMillis for fresh reads, a caller's max age during an outage, or
 * kCollectKnownSiteMillis for known sites. So one entry can be stale for one question and still
 * valid for another. A batch calls reserve before it is stored and settle after, which moves its
 * events from reserved_ into the kept usage count.
 */
#include "pipeline/intake/collect_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "pipeline/intake/collect_cache_detail.h"

namespace zb::pipeline {

namespace {

// Drops what is older than keep_ms; empties the map when it is still full.
template <class Map>
void make_room(Map& map, int64_t now_ms, int64_t keep_ms) {
  // Nothing is pruned until the map holds kCollectCacheMaxEntries. E.g. with keep_ms 2000 and
  // now_ms 10000, an entry stored at 8000 is dropped and one stored at 8500 stays.
  if (map.size() < kCollectCacheMaxEntries) return;
  for (auto it = map.begin(); it != map.end();) {
    it = now_ms - it->second.at_ms >= keep_ms ? map.erase(it) : std::next(it);
  }
  // Every entry was young enough to stay, so the whole map is emptied and the insert that follows
  // starts it again at one entry.
  if (map.size() >= kCollectCacheMaxEntries) map.clear();
}

// Both known_site and known_sites use this test: each status and the collect flag must be 1, and
// the owner row must have been found.
bool collecting(const CollectSite& s) {
  return s.status == 1 && s.collect_enabled == 1 && s.owner_found && s.owner_status == 1;
}

}  // namespace

std::optional<CachedSite> CollectLookupCache::site(const std::string& site_key, int64_t now_ms,
                                                   int64_t* age_ms) {
  std::lock_guard lock(mu_);
  auto it = sites_.find(site_key);
  // An entry exactly kCollectCacheMillis old is already a miss: one stored at 1000 answers until
  // now_ms is 2999.
  if (it == sites_.end() || now_ms - it->second.at_ms >= kCollectCacheMillis) return std::nullopt;
  if (age_ms != nullptr) *age_ms = now_ms - it->second.at_ms;
  return it->second.value;
}

std::optional<CachedSite> CollectLookupCache::site_kept(const std::string& site_key, int64_t now_ms,
                                                        int64_t max_age_ms) {
  std::lock_guard lock(mu_);
  auto it = sites_.find(site_key);
  if (it == sites_.end() || now_ms - it->second.at_ms >= max_age_ms) return std::nullopt;
  return it->second.value;
}

void CollectLookupCache::put_site(const std::string& site_key, CachedSite value, int64_t now_ms) {
  std::lock_guard lock(mu_);
  // Pruned with the longer known-site window, so a full map keeps entries that known_site still
  // answers for, even though site stops returning them after 2 s.
  make_room(sites_, now_ms, kCollectKnownSiteMillis);
  sites_[site_key] = {std::move(value), now_ms};
}

void CollectLookupCache::forget_site(const std::string& site_key) {
  std::lock_guard lock(mu_);
  sites_.erase(site_key);
}

bool CollectLookupCache::known_site(const std::string& site_key, int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = sites_.find(site_key);
  // Independent of the 2 s freshness: an entry put at 0 that was collecting then is still known at
  // 599999 ms.
  return it != sites_.end() && now_ms - it->second.at_ms < kCollectKnownSiteMillis &&
         collecting(it->second.value.site);
}

std::vector<std::pair<std::string, CachedSite>> CollectLookupCache::known_sites(int64_t now_ms) {
  std::vector<std::pair<std::string, CachedSite>> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, kept] : sites_) {
      if (now_ms - kept.at_ms < kCollectKnownSiteMillis && collecting(kept.value.site))
        out.emplace_back(key, kept.value);
    }
  }
  // The copy is sorted after the lock is released, since unordered_map keeps no order and the lock
  // is held only for the scan.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<int64_t> CollectLookupCache::usage(const UsageKey& key, int64_t now_ms, int64_t* age_ms) {
  std::lock_guard lock(mu_);
  auto it = usage_.find(key);
  if (it == usage_.end() || now_ms - it->second.at_ms >= kCollectCacheMillis) return std::nullopt;
  if (age_ms != nullptr) *age_ms = now_ms - it->second.at_ms;
  return it->second.value;
}

void CollectLookupCache::put_usage(const UsageKey& key, int64_t count, int64_t now_ms) {
  std::lock_guard lock(mu_);
  // Usage entries are pruned with the short window, since nothing reads them after
  // kCollectCacheMillis.
  make_room(usage_, now_ms, kCollectCacheMillis);
  usage_[key] = {count, now_ms};
}

bool CollectLookupCache::reserve(const UsageKey& key, int64_t events, int64_t cap) {
  std::lock_guard lock(mu_);
  // operator[] creates a zero entry for a new key; the erase paths below remove it again, so
  // reserved_ keeps only keys with something held.
  int64_t& held = reserved_[key];
  if (cap > 0) {
    auto kept = usage_.find(key);
    const int64_t stored = kept == usage_.end() ? 0 : kept->second.value;
    // The check uses what is already held, not this batch's events: with cap 100, stored 90 and 5
    // held, a batch of 20 is let in (95 < 100) and 25 are held; the next batch sees 115 and is
    // refused.
    if (stored + held >= cap) {
      if (held == 0) reserved_.erase(key);
      return false;
    }
  }
  held += events;
  if (held == 0) reserved_.erase(key);
  return true;
}

void CollectLookupCache::settle(const UsageKey& key, int64_t reserved, int64_t stored) {
  std::lock_guard lock(mu_);
  if (auto it = reserved_.find(key); it != reserved_.end()) {
    // A key with no reservation is skipped; the usage count is raised only when a usage entry is
    // kept for the key.
    it->second -= reserved;
    if (it->second <= 0) reserved_.erase(it);
  }
  if (auto it = usage_.find(key); it != usage_.end()) it->second.value += stored;
}

int64_t CollectLookupCache::reserved(const UsageKey& key) {
  std::lock_guard lock(mu_);
  auto it = reserved_.find(key);
  return it == reserved_.end() ? 0 : it->second;
}

void CollectLookupCache::clear() {
  std::lock_guard lock(mu_);
  sites_.clear();
  usage_.clear();
  reserved_.clear();
}

CollectLookupCache& collect_lookup_cache() {
  static CollectLookupCache cache;
  return cache;
}

namespace {

// Null means the steady clock; a test stores its own function here through
// set_collect_cache_clock.
std::atomic<int64_t (*)()> test_clock{nullptr};

}  // namespace

int64_t collect_cache_now_ms() {
  // Relaxed ordering is enough: only the pointer itself is read, with no other data published
  // along with it.
  if (auto moved = test_clock.load(std::memory_order_relaxed)) return moved();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace detail {

void set_collect_cache_clock(int64_t (*now_ms)()) {
  test_clock.store(now_ms, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace zb::pipeline
