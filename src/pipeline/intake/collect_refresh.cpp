#include "pipeline/intake/collect_refresh.h"

#include <chrono>

#include "core/db_handle.h"
#include "pipeline/intake/collect_batch.h"
#include "pipeline/intake/collect_outage.h"
#include "pipeline/intake/collect_store.h"
#include "pipeline/local_time.h"
#include "pipeline/tracker/sdk.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace zb::pipeline {

namespace {

// The stamps asked for are written at the latest this long after (the thread wakes for them).
constexpr std::chrono::milliseconds kSeenWriteAfter{1000};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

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
  cancel_.cancel();
  std::lock_guard join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

// The read of the key, queued or in progress, or a new one queued (lock held); with whether it is
// new. Nothing when the thread stops or the queue is full.
template <class Map, class Key>
std::pair<std::shared_ptr<typename Map::mapped_type::element_type>, bool> CollectRefresher::ask(
    Map& queued, Map& reading, const Key& key, bool kept) {
  if (auto it = reading.find(key); it != reading.end()) return {it->second, false};
  if (auto it = queued.find(key); it != queued.end()) return {it->second, false};
  if (stopping_ || queued.size() >= kCollectCacheMaxEntries) return {nullptr, false};
  auto read = std::make_shared<typename Map::mapped_type::element_type>();
  read->kept = kept;
  queued.emplace(key, read);
  cv_.notify_one();
  return {read, true};
}

void CollectRefresher::want_site(const std::string& site_key) {
  std::lock_guard lock(mu_);
  ask(sites_, sites_reading_, site_key, true);
}

void CollectRefresher::want_usage(const UsageKey& key) {
  std::lock_guard lock(mu_);
  ask(usage_, usage_reading_, key, true);
}

void CollectRefresher::want_seen(int64_t site_id) {
  std::lock_guard lock(mu_);
  if (stopping_ || seen_.size() >= kCollectCacheMaxEntries || seen_writing_.contains(site_id)) return;
  seen_.insert(site_id);  // written with the next round, within kSeenWriteAfter
}

// Waits until the read is answered, for at most kCollectLookupWaitMillis, and only while the
// read in progress is younger than kCollectLookupHungMillis (lock held).
template <class R>
bool CollectRefresher::wait_for(std::unique_lock<std::mutex>& lock, const std::shared_ptr<R>& read) {
  const int64_t until = steady_ms() + kCollectLookupWaitMillis;
  while (!read->done) {
    const int64_t now = steady_ms();
    int64_t next = until;
    if (reading_since_ms_ != 0) next = std::min(next, reading_since_ms_ + kCollectLookupHungMillis);
    if (now >= next) return false;
    answered_.wait_for(lock, std::chrono::milliseconds(next - now));
  }
  return true;
}

std::optional<SiteAnswer> CollectRefresher::read_site(const std::string& site_key, bool kept) {
  std::unique_lock lock(mu_);
  const bool asked = sites_.contains(site_key) || sites_reading_.contains(site_key);
  if (!kept && !asked && unkept_ >= kCollectLookupMaxUnkept) return std::nullopt;
  auto [read, fresh] = ask(sites_, sites_reading_, site_key, kept);
  if (read == nullptr) return std::nullopt;
  if (fresh && !kept) ++unkept_;
  if (!wait_for(lock, read) || !read->answer) return std::nullopt;
  return *read->answer;
}

bool CollectRefresher::read_usage(const UsageKey& key) {
  std::unique_lock lock(mu_);
  auto [read, fresh] = ask(usage_, usage_reading_, key, true);
  return read != nullptr && wait_for(lock, read) && read->answer.value_or(false);
}

template <class R>
void CollectRefresher::answer(R& read, typename decltype(R::answer)::value_type value) {
  std::lock_guard lock(mu_);
  read.answer = std::move(value);
  read.done = true;
  answered_.notify_all();
}

void CollectRefresher::begin_read() {
  std::lock_guard lock(mu_);
  reading_since_ms_ = steady_ms();
  answered_.notify_all();  // the requests waiting see when it may be taken as hung
}

void CollectRefresher::run() {
  util::name_this_thread("zb-refresh");
  db::CancelScope cancellable(&cancel_);
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait_for(lock, kSeenWriteAfter, [&] { return stopping_ || !sites_.empty() || !usage_.empty(); });
    if (stopping_) break;
    if (sites_.empty() && usage_.empty() && seen_.empty()) continue;
    sites_reading_.swap(sites_);
    usage_reading_.swap(usage_);
    seen_writing_.swap(seen_);
    unkept_ = 0;
    lock.unlock();
    read();
    lock.lock();
    reading_since_ms_ = 0;
    // What the round did not read (a failure ended it, the database is out) has no answer.
    for (auto& [key, read] : sites_reading_) read->done = true;
    for (auto& [key, read] : usage_reading_) read->done = true;
    answered_.notify_all();
    sites_reading_.clear();
    usage_reading_.clear();
    seen_writing_.clear();
  }
  for (auto& [key, read] : sites_) read->done = true;
  for (auto& [key, read] : usage_) read->done = true;
  answered_.notify_all();
}

// Reads what was asked for, the sites the cache keeps first; the first failure ends the round
// (what it did not read has no answer, and runs out).
void CollectRefresher::read() {
  const auto database = core::GetDB();
  if (!database) return;
  // A read given up at the stop says nothing about the database.
  auto failed = [this](const Error& e) {
    if (cancel_.cancelled()) return;
    if (database_unavailable(e))
      collect_outage().failed(e);
    else
      util::logf("[collect] %v", e.message);
  };
  CollectLookupCache& cache = collect_lookup_cache();
  for (const bool kept : {true, false}) {
    for (auto& [key, read] : sites_reading_) {
      if (read->kept != kept) continue;
      begin_read();
      const int64_t at = collect_cache_now_ms();  // the entry is as old as the read's start
      auto found = read_collect_site(*database, key);
      if (!found) {
        failed(found.error());
        return answer(*read, std::move(found));
      }
      // A key that no longer names a site keeps no entry: nothing can go by it any more.
      if (found->has_value())
        cache.put_site(key, **found, at);
      else
        cache.forget_site(key);
      answer(*read, std::move(found));
    }
  }
  for (auto& [key, read] : usage_reading_) {
    begin_read();
    const int64_t at = collect_cache_now_ms();
    auto used = monthly_usage(*database, std::get<0>(key), std::get<1>(key));
    if (!used) return failed(fail_wrap("usage lookup", used.error()).error());
    cache.put_usage(key, *used, at);
    answer(*read, true);
  }
  for (const int64_t site_id : seen_writing_) {
    begin_read();
    recordSDKSeen(*database, site_id, now_unix());
  }
}

}  // namespace zb::pipeline
