#pragma once
// The /collect lookups read by one background thread, so that no request waits on the database
// for longer than a short, bounded time (collect_cache.h keeps what they read).
//
// Read ahead: a request that finds its site's entry, or its owner's usage, older than
// kCollectRefreshAheadMillis goes by it (it is still younger than the 2 s it may be used for) and
// asks for it to be read again; the thread reads it at once, so the fresh entry is normally kept
// before the old one runs out, and a steady stream of requests does not wait for these reads.
//
// Read for a request: a request whose entry has run out (or that has none) asks the thread for it
// and waits for the answer, at most kCollectLookupWaitMillis, and only while the thread reads on:
// once the read in progress has taken kCollectLookupHungMillis the database is taken as hung, and
// no request waits for it or for the reads queued behind it. The request then goes by the entry
// kept for the site (up to kCollectKnownSiteMillis old), or answers 503 without one. So a hung
// database holds the thread, not the requests.
//
// The stamp of a site's script as seen (recordSDKSeen) is written by the thread too.
//
// While the database is out (collect_outage.h) only the probe of the outage, one request a
// second, asks for reads; the others go by what is kept. What waits is bounded:
// kCollectCacheMaxEntries keys of each kind, of which at most kCollectLookupMaxUnkept sites without
// a kept entry (keys that name no known site cannot crowd out the sites the cache keeps, whose
// reads come first); each key waits once, and a read in progress is not asked for again.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "db/cancel.h"
#include "db/database.h"
#include "pipeline/intake/collect_cache.h"
#include "util/error.h"

namespace zb::pipeline {

inline constexpr int64_t kCollectRefreshAheadMillis = 1500;
inline constexpr int64_t kCollectLookupWaitMillis = 1000;
inline constexpr int64_t kCollectLookupHungMillis = 500;
inline constexpr size_t kCollectLookupMaxUnkept = 1000;
// The error of a site lookup that got no answer in time, with no entry kept to go by.
inline constexpr int kErrLookupLate = 9003;

// The live site of a key with its owner and the origin_or_host entries of its hosts, read from the
// database: nothing when no site has the key; an error when the site, its owner or its hosts
// cannot be read (the database is down), which is no answer about the site at all.
Result<std::optional<CachedSite>> read_collect_site(db::Database& db, const std::string& site_key);

using SiteAnswer = Result<std::optional<CachedSite>>;

class CollectRefresher {
 public:
  CollectRefresher();   // starts the thread
  ~CollectRefresher();  // stop()
  CollectRefresher(const CollectRefresher&) = delete;
  CollectRefresher& operator=(const CollectRefresher&) = delete;

  void want_site(const std::string& site_key);
  void want_usage(const UsageKey& key);
  void want_seen(int64_t site_id);
  // The site of the key read for this request (see above; `kept`: the cache keeps an older entry
  // of it); nothing when no answer came in time.
  std::optional<SiteAnswer> read_site(const std::string& site_key, bool kept);
  // The owner's usage read into the cache for this request; whether it was in time.
  bool read_usage(const UsageKey& key);
  // Ends the thread: a read in progress gives up its statement at once (db/cancel.h), so that a
  // hung database does not hold the stop; nothing is read from then on. Idempotent.
  void stop();

 private:
  // One read, shared by the requests that wait for it.
  template <class T>
  struct Read {
    bool done = false;
    std::optional<T> answer;  // none when done without one
    bool kept = true;         // a site whose older entry the cache keeps
  };
  using SiteRead = Read<SiteAnswer>;
  using UsageRead = Read<bool>;
  template <class Map, class Key>
  std::pair<std::shared_ptr<typename Map::mapped_type::element_type>, bool> ask(Map& queued, Map& reading,
                                                                                const Key& key, bool kept);
  template <class R>
  bool wait_for(std::unique_lock<std::mutex>& lock, const std::shared_ptr<R>& read);
  void run();
  void read();
  void begin_read();
  template <class R>
  void answer(R& read, typename decltype(R::answer)::value_type value);

  std::mutex mu_;
  std::condition_variable cv_, answered_;
  std::map<std::string, std::shared_ptr<SiteRead>> sites_, sites_reading_;
  std::map<UsageKey, std::shared_ptr<UsageRead>> usage_, usage_reading_;
  std::set<int64_t> seen_, seen_writing_;
  size_t unkept_ = 0;             // queued sites without a kept entry
  int64_t reading_since_ms_ = 0;  // when the read in progress began (steady clock); 0: none
  bool stopping_ = false;
  db::Cancel cancel_;   // the thread's statements, given up at the stop
  std::mutex join_mu_;  // one caller joins the thread, later ones wait for it
  std::thread thread_;
};

}  // namespace zb::pipeline
