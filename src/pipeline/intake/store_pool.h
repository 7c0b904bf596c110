#pragma once
// The collection store: the journal that makes every accepted batch durable before /collect
// answers (collect_journal.h), and a fixed set of threads that take the batches from it in
// order, store them and settle them. A thread that finds several waiting takes them together
// (one transaction), at most kStoreGroupBatches and about kStoreGroupBytes of bodies, so what the
// threads hold in memory is bounded by bytes whatever the backlog. Short of a whole group, the
// batches are taken once the oldest has waited kStoreGather: under a light load the database
// then commits (and syncs its log) once for the batches of a few milliseconds instead of once or
// twice for every sync of the journal, which leaves the disk to the journal's own syncs. A store
// that the database cannot take yet is retried for as long as it takes: the batch stays in the
// journal meanwhile, and the journal's disk budget is what makes /collect refuse (503) when the
// backlog grows.
//
// The memory the groups and the requests took is handed back to the system (malloc_trim) once no
// batch has come for kIdleTrimAfter since the last group; never while groups follow each other,
// since a trim holds the allocator's arenas while it walks them and stalls every request that
// allocates meanwhile (what a group frees is reused by the next one). Other work that freed
// much (a roll-up pass) asks for the same trim at the next quiet spell (trim_when_quiet).
//
// Stopping refuses new batches, lets the threads store what the journal holds until it is empty
// or the stop's grace has passed, and leaves the rest in the journal for the next start: the
// statements still running then are cancelled (db/cancel.h), so the stop ends within its grace
// whatever the database does (a cut commit leaves its batches for the next start, which looks
// their ids up).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/cancel.h"
#include "pipeline/intake/collect_journal.h"
#include "pipeline/intake/collect_refresh.h"
#include "pipeline/intake/dropped_batches.h"
#include "pipeline/intake/site_snapshot.h"
#include "util/error.h"

namespace zb::pipeline {

inline constexpr size_t kStoreThreads = 8;
inline constexpr size_t kStoreGroupBatches = 32;
inline constexpr size_t kStoreGroupBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kIdleTrimAfter{1000};
inline constexpr std::chrono::milliseconds kStoreGather{10};

class StorePool {
 public:
  // Stores entries taken together. True when each is settled (stored, or refused for good);
  // false when it gave up because the pool is stopping (give_up set): they stay in the journal.
  using StoreFn = std::function<bool(std::vector<JournalEntry>&, const std::atomic<bool>& give_up)>;
  // The trim (tests count it); malloc_trim(0) when empty.
  using TrimFn = std::function<void()>;
  // Run on a store thread after each group and, while none comes, every kIdleTrimAfter or so.
  using TickFn = std::function<void()>;
  StorePool(CollectJournal& journal, size_t threads, StoreFn store, size_t max_group = kStoreGroupBatches,
            size_t max_group_bytes = kStoreGroupBytes, TrimFn trim = {}, TickFn tick = {});
  ~StorePool();  // stops without grace
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // Refuses new batches, stores what the journal holds until it is empty or grace has passed,
  // then joins the threads. Idempotent.
  void stop_and_drain(std::chrono::milliseconds grace);
  // Batches synced and not yet settled (waiting, or being stored).
  size_t pending() const;
  bool stopping() const { return stopping_.load(); }
  // A trim is due at the next quiet spell (as after a group): for memory freed elsewhere.
  void trim_when_quiet() { group_since_trim_ = true; }

 private:
  void loop();
  void group_done();
  // Once per quiet spell: a trim is due (a group ended since the last trim, or trim_when_quiet),
  // no group for kIdleTrimAfter, and no batch is waiting or being stored.
  bool idle_trim_due();
  void trim();

  CollectJournal& journal_;
  const size_t max_group_, max_group_bytes_;
  StoreFn store_;
  TrimFn trim_;
  TickFn tick_;
  std::atomic<bool> stopping_{false}, give_up_{false};
  db::Cancel cancel_;                          // the threads' statements, cancelled once the grace has passed
  std::atomic<bool> group_since_trim_{false};  // a trim is due: a group ended after the last one, or asked
  std::atomic<int64_t> last_group_ms_{0};      // when the last group ended
  std::mutex join_mu_;                         // one caller joins the threads, later ones wait for it
  std::vector<std::thread> threads_;
};

struct CollectStoreOptions {
  std::string journal_dir;
  uint64_t journal_max_bytes = kJournalDefaultMaxBytes;
  size_t threads = kStoreThreads;
  std::chrono::milliseconds stop_grace{30000};
};

// The journal's place from the configuration: collect.journal_dir (a relative one under the
// project root; "var/collect-journal" when blank) and collect.journal_max_mb (256 when 0 or less).
CollectStoreOptions collect_store_options();

// The journal and the threads that store from it.
class CollectStore {
 public:
  static Result<std::shared_ptr<CollectStore>> Start(const CollectStoreOptions& opt);
  ~CollectStore();
  CollectJournal& journal() { return *journal_; }
  StorePool& pool() { return *pool_; }
  CollectRefresher& refresher() { return *refresher_; }
  SiteSnapshotKeeper& snapshot() { return *snapshot_; }
  // The process's stop began: the stop's grace counts from now, also while the server still
  // answers the requests it has read. Idempotent (the first call counts).
  void stop_begins();
  // Stores what the journal holds for the grace (counted from stop_begins when it was called),
  // leaves the rest in it and ends the threads.
  void stop();

 private:
  CollectStore() = default;
  CollectStoreOptions opt_;
  std::unique_ptr<CollectJournal> journal_;
  std::unique_ptr<DroppedBatches> dropped_;  // told by the store threads, and at the stop
  std::unique_ptr<StorePool> pool_;
  std::unique_ptr<CollectRefresher> refresher_;  // the lookups /collect reads ahead
  // The sites known, kept beside the journal for a start without the database.
  std::unique_ptr<SiteSnapshotKeeper> snapshot_;
  std::once_flag stopped_;
  std::atomic<int64_t> stop_began_ms_{0};  // steady clock; 0 until stop_begins
};

// Between two tries of a journal that another process holds.
inline constexpr std::chrono::milliseconds kJournalRetry{200};

// The process-wide store that HandleCollect feeds (process_collect_batches on what a thread
// takes). Started at start-up; stopped at shutdown. Without it /collect answers 503
// "unavailable".
//
// A journal that another process holds (a server still stopping while the one that replaces it
// starts, or one that hangs) is never taken from it: it may still write and store. The start
// then logs who holds it and returns, and a thread of its own tries the lock every kJournalRetry;
// once it is free it starts the store exactly as a start does, so that what the other process
// left is read and stored (each of those batches looked up first, none stored twice), and says
// so in one line. /collect answers 503 until then. The stop ends the wait.
Result<void> start_collect_store(const CollectStoreOptions& opt);
// CollectStore::stop_begins, when there is a store; a wait for the journal ends (this process
// is stopping: it takes no journal any more).
void collect_stop_begins();
void stop_collect_store();
std::shared_ptr<CollectStore> collect_store();

}  // namespace zb::pipeline
