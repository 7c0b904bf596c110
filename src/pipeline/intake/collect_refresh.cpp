#include "pipeline/intake/collect_refresh.h"

#include "core/db_handle.h"
#include "pipeline/intake/collect_batch.h"
#include "pipeline/intake/collect_outage.h"
#include "pipeline/intake/collect_store.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace zb::pipeline {

Result<std::optional<CachedSite>> read_collect_site(db::Database& database, const std::string& site_key) {
  auto site = find_collect_site(database, site_key);
  if (!site) return fail_wrap("site lookup", site.error());
  if (!site->has_value()) return std::optional<CachedSite>();
  auto origins = site_origin_entries(database, (*site)->id);
  if (!origins) return fail_wrap("site origins", origins.error());
  return std::optional<CachedSite>(CachedSite{std::move(**site), std::move(*origins)});
}

CollectRefresher::CollectRefresher() : thread_([this] { run(); }) {}

CollectRefresher::~CollectRefresher() {
  stop();
}

void CollectRefresher::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::lock_guard join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void CollectRefresher::want_site(const std::string& site_key) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || sites_reading_.contains(site_key) || sites_.size() >= kCollectCacheMaxEntries) return;
    if (!sites_.insert(site_key).second) return;
  }
  cv_.notify_one();
}

void CollectRefresher::want_usage(const UsageKey& key) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || usage_reading_.contains(key) || usage_.size() >= kCollectCacheMaxEntries) return;
    if (!usage_.insert(key).second) return;
  }
  cv_.notify_one();
}

void CollectRefresher::run() {
  util::name_this_thread("zb-refresh");
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !sites_.empty() || !usage_.empty(); });
    if (stopping_) return;
    sites_reading_.swap(sites_);
    usage_reading_.swap(usage_);
    lock.unlock();
    read(sites_reading_, usage_reading_);
    lock.lock();
    sites_reading_.clear();
    usage_reading_.clear();
  }
}

// Reads what was asked for; the first failure ends the round (what it did not read runs out and
// is read by a request).
void CollectRefresher::read(const std::set<std::string>& sites, const std::set<UsageKey>& usage) {
  if (collect_outage().ongoing()) return;
  const auto database = core::GetDB();
  if (!database) return;
  auto failed = [](const Error& e) {
    if (database_unavailable(e))
      collect_outage().failed(e);
    else
      util::logf("[collect] %v", e.message);
  };
  CollectLookupCache& cache = collect_lookup_cache();
  for (const std::string& key : sites) {
    const int64_t at = collect_cache_now_ms();  // the entry is as old as the read's start
    auto found = read_collect_site(*database, key);
    if (!found) return failed(found.error());
    // A key that no longer names a site is left to run out: the next request reads it itself.
    if (found->has_value()) cache.put_site(key, std::move(**found), at);
  }
  for (const UsageKey& key : usage) {
    const int64_t at = collect_cache_now_ms();
    auto used = monthly_usage(*database, std::get<0>(key), std::get<1>(key));
    if (!used) return failed(fail_wrap("usage lookup", used.error()).error());
    cache.put_usage(key, *used, at);
  }
}

}  // namespace zb::pipeline
