#pragma once
// Reading the /collect lookups ahead of time (collect_cache.h). A request that finds its site's
// entry, or its owner's usage, older than kCollectRefreshAheadMillis goes by it (it is still
// younger than the 2 s it may be used for) and asks for it to be read again; one background
// thread reads it at once, so the fresh entry is normally kept before the old one runs out, and a
// steady stream of requests does not wait for these reads. A request whose entry has run out (or
// that has none) still reads it itself. Nothing is read ahead while the database is out
// (collect_outage.h): requests then go by the outage rules.
//
// Only keys the cache keeps are asked for (an entry older than the read-ahead age exists), so
// what waits is bounded by the cache; each key waits once, and a read in progress is not asked
// for again.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "db/database.h"
#include "pipeline/intake/collect_cache.h"
#include "util/error.h"

namespace zb::pipeline {

inline constexpr int64_t kCollectRefreshAheadMillis = 1500;

// The live site of a key with its owner and the origin_or_host entries of its hosts, read from the
// database: nothing when no site has the key; an error when the site, its owner or its hosts
// cannot be read (the database is down), which is no answer about the site at all.
Result<std::optional<CachedSite>> read_collect_site(db::Database& db, const std::string& site_key);

class CollectRefresher {
 public:
  CollectRefresher();   // starts the thread
  ~CollectRefresher();  // stop()
  CollectRefresher(const CollectRefresher&) = delete;
  CollectRefresher& operator=(const CollectRefresher&) = delete;

  void want_site(const std::string& site_key);
  void want_usage(const UsageKey& key);
  // Ends the thread once a read in progress is done; nothing is read from then on. Idempotent.
  void stop();

 private:
  void run();
  void read(const std::set<std::string>& sites, const std::set<UsageKey>& usage);

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> sites_, sites_reading_;
  std::set<UsageKey> usage_, usage_reading_;
  bool stopping_ = false;
  std::mutex join_mu_;  // one caller joins the thread, later ones wait for it
  std::thread thread_;
};

}  // namespace zb::pipeline
