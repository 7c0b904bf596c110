#include "pipeline/intake/store_pool.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>

#include "core/config.h"
#include "core/project_root.h"
#include "pipeline/intake/collect_batch.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/thread_name.h"

namespace zb::pipeline {

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StorePool::StorePool(CollectJournal& journal, size_t threads, StoreFn store, size_t max_group,
                     size_t max_group_bytes, TrimFn trim, TickFn tick)
    : journal_(journal),
      max_group_(max_group ? max_group : 1),
      max_group_bytes_(max_group_bytes ? max_group_bytes : 1),
      store_(std::move(store)),
      trim_(trim ? std::move(trim) : TrimFn([] { ::malloc_trim(0); })),
      tick_(tick ? std::move(tick) : TickFn([] {})) {
  for (size_t i = 0; i < (threads ? threads : 1); ++i) threads_.emplace_back([this] { loop(); });
}

StorePool::~StorePool() {
  stop_and_drain(std::chrono::milliseconds(0));
}

size_t StorePool::pending() const {
  const JournalStats s = journal_.stats();
  return static_cast<size_t>(s.waiting + s.taken);
}

void StorePool::stop_and_drain(std::chrono::milliseconds grace) {
  stopping_ = true;
  journal_.close_appends();
  std::lock_guard join(join_mu_);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (pending() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  give_up_ = true;
  cancel_.cancel();
  journal_.close_takes();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void StorePool::loop() {
  util::name_this_thread("zb-store");
  db::CancelScope cancellable(&cancel_);
  while (!give_up_) {
    std::vector<JournalEntry> taken =
        journal_.take(max_group_, max_group_bytes_, kIdleTrimAfter, kStoreGather);
    if (taken.empty()) {
      if (journal_.takes_closed()) return;
      tick_();
      if (idle_trim_due()) trim();
      continue;
    }
    bool settled = false;
    // A throw loses this group (logged with its size); the thread goes on with the next one.
    if (!util::run_logged("[collect] store", [&] { settled = store_(taken, give_up_); })) {
      util::logf("[collect] %d batches not stored", taken.size());
      settled = true;
    }
    if (!settled) return;  // stopping: what it took stays in the journal
    journal_.settle(taken);
    taken.clear();
    taken.shrink_to_fit();
    group_done();
    tick_();
  }
}

void StorePool::group_done() {
  // The memory a burst took (request bodies, decoded batches, statements) goes back to the
  // system once the store has been quiet for kIdleTrimAfter (idle_trim_due), never between the
  // groups of a load: a trim holds each malloc arena locked while it walks it (tens of
  // milliseconds with a load's heap), and every request thread that allocates meanwhile waits.
  // While the groups flow, what they free is reused by the next ones.
  last_group_ms_ = steady_ms();
  group_since_trim_ = true;
}

bool StorePool::idle_trim_due() {
  const JournalStats s = journal_.stats();
  if (s.waiting > 0 || s.taken > 0 || steady_ms() - last_group_ms_.load() < kIdleTrimAfter.count())
    return false;
  return group_since_trim_.exchange(false);
}

void StorePool::trim() {
  group_since_trim_ = false;
  trim_();
}

CollectStoreOptions collect_store_options() {
  CollectStoreOptions opt;
  std::string dir = "var/collect-journal";
  if (const core::ConfigPtr cfg = core::GetConfig()) {
    if (const std::string d = util::trim(cfg->collect.journal_dir); !d.empty()) dir = d;
    if (cfg->collect.journal_max_mb > 0)
      opt.journal_max_bytes = static_cast<uint64_t>(std::min<int64_t>(cfg->collect.journal_max_mb, 1 << 20))
                              << 20;
  }
  if (!dir.starts_with("/")) {
    const std::string root = core::ProjectRoot();
    dir = (root.empty() ? std::string(".") : root) + "/" + dir;
  }
  opt.journal_dir = util::clean_path(dir);
  return opt;
}

Result<std::shared_ptr<CollectStore>> CollectStore::Start(const CollectStoreOptions& opt) {
  JournalOptions j;
  j.dir = opt.journal_dir;
  j.max_bytes = opt.journal_max_bytes;
  auto journal = CollectJournal::Open(j);
  if (!journal) return std::unexpected(journal.error());
  std::shared_ptr<CollectStore> s(new CollectStore());
  s->opt_ = opt;
  s->journal_ = std::move(*journal);
  s->dropped_ = std::make_unique<DroppedBatches>();
  DroppedBatches* dropped = s->dropped_.get();
  s->pool_ = std::make_unique<StorePool>(
      *s->journal_, opt.threads,
      [dropped](std::vector<JournalEntry>& entries, const std::atomic<bool>& give_up) {
        return process_collect_batches(entries, give_up, *dropped);
      },
      kStoreGroupBatches, kStoreGroupBytes, StorePool::TrimFn(), [dropped] { dropped->log_due(); });
  s->refresher_ = std::make_unique<CollectRefresher>();
  s->snapshot_ = std::make_unique<SiteSnapshotKeeper>(opt.journal_dir);
  return s;
}

void CollectStore::stop_begins() {
  int64_t none = 0;
  stop_began_ms_.compare_exchange_strong(none, steady_ms());
}

void CollectStore::stop() {
  std::call_once(stopped_, [&] {
    stop_begins();
    if (const size_t n = pool_->pending(); n > 0) util::logf("[collect] stopping: %d batches to store", n);
    refresher_->stop();
    snapshot_->stop();
    const std::chrono::milliseconds spent{steady_ms() - stop_began_ms_.load()};
    pool_->stop_and_drain(std::max(opt_.stop_grace - spent, std::chrono::milliseconds(0)));
    dropped_->log_all();
    if (const size_t left = pool_->pending(); left > 0)
      util::logf("[collect] stopped with %d batches in the journal; they are stored after the next start",
                 left);
  });
}

CollectStore::~CollectStore() {
  stop();
}

namespace {

// Tries, every kJournalRetry until it is cancelled, to start the store on a journal that another
// process holds; hands the store on once it has started.
class JournalWait {
 public:
  using Started = std::function<void(std::shared_ptr<CollectStore>)>;
  JournalWait(CollectStoreOptions opt, Started started)
      : opt_(std::move(opt)), started_(std::move(started)), thread_([this] { run(); }) {}
  // A start under way finishes first (and hands its store on).
  ~JournalWait() {
    cancel();
    thread_.join();
  }
  JournalWait(const JournalWait&) = delete;
  JournalWait& operator=(const JournalWait&) = delete;

  void cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  // The thread has ended: it handed a store on, met another failure, or was cancelled.
  bool ended() const { return ended_; }

 private:
  void run() {
    util::name_this_thread("zb-journal-wait");
    const auto began = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kJournalRetry, [&] { return cancelled_; })) {
      lock.unlock();
      auto started = CollectStore::Start(opt_);
      if (started) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        util::logf(
            "[collect] journal %s taken after %d s, once the process that held it let it go; "
            "/collect takes batches again",
            opt_.journal_dir, static_cast<int64_t>(waited.count()));
        started_(std::move(*started));
        break;
      }
      if (started.error().code != kErrJournalInUse) {
        util::logf("[collect] %v; /collect answers 503", started.error().message);
        break;
      }
      lock.lock();
    }
    ended_ = true;
  }

  const CollectStoreOptions opt_;
  const Started started_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;  // last: it starts once the members it uses are there
};

struct ProcessStore {
  std::mutex mu;
  std::shared_ptr<CollectStore> store;
  std::unique_ptr<JournalWait> wait;  // while another process holds the journal
  bool stop_began = false;            // collect_stop_begins was called
};

ProcessStore& process_store() {
  static ProcessStore s;
  return s;
}

}  // namespace

Result<void> start_collect_store(const CollectStoreOptions& opt) {
  ProcessStore& s = process_store();
  std::lock_guard lock(s.mu);
  if (s.store && !s.store->pool().stopping()) return {};  // running (a stopped one is replaced)
  if (s.wait && !s.wait->ended()) return {};              // waiting for the journal
  s.wait.reset();
  s.stop_began = false;
  s.store.reset();  // a stopped store gives its journal up before it is opened again
  auto started = CollectStore::Start(opt);
  if (!started && started.error().code == kErrJournalInUse) {
    util::logf("[collect] %v; /collect answers 503 until it is free", started.error().message);
    s.wait = std::make_unique<JournalWait>(opt, [&s](std::shared_ptr<CollectStore> store) {
      std::lock_guard installed(s.mu);
      // Taken as the stop began: the grace counts from now.
      if (s.stop_began) store->stop_begins();
      s.store = std::move(store);
    });
    return {};
  }
  if (!started) return std::unexpected(started.error());
  s.store = std::move(*started);
  return {};
}

void collect_stop_begins() {
  ProcessStore& s = process_store();
  {
    std::lock_guard lock(s.mu);
    s.stop_began = true;
    if (s.wait) s.wait->cancel();
  }
  if (std::shared_ptr<CollectStore> store = collect_store()) store->stop_begins();
}

void stop_collect_store() {
  ProcessStore& s = process_store();
  std::unique_ptr<JournalWait> wait;
  {
    std::lock_guard lock(s.mu);
    wait = std::move(s.wait);
  }
  wait.reset();  // joined outside the lock, which a store it started takes to be handed on
  std::shared_ptr<CollectStore> store = collect_store();
  if (!store) return;
  store->stop();  // the store stays reachable (refusing) until it is replaced
}

std::shared_ptr<CollectStore> collect_store() {
  ProcessStore& s = process_store();
  std::lock_guard lock(s.mu);
  return s.store;
}

}  // namespace zb::pipeline
