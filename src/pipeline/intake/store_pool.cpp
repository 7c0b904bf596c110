#include "pipeline/intake/store_pool.h"

#include "pipeline/intake/collect_batch.h"
#include "util/log.h"

namespace zb::pipeline {

StorePool::StorePool(size_t threads, size_t capacity, StoreFn store, size_t max_group)
    : capacity_(capacity ? capacity : 1), max_group_(max_group ? max_group : 1), store_(std::move(store)) {
  for (size_t i = 0; i < (threads ? threads : 1); ++i) threads_.emplace_back([this] { loop(); });
}

StorePool::~StorePool() {
  stop_and_drain();
}

bool StorePool::try_submit(CollectBatch& batch) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(batch));
  }
  cv_.notify_one();
  return true;
}

bool StorePool::saturated() const {
  std::lock_guard lock(mu_);
  return stopping_ || queue_.size() >= capacity_;
}

size_t StorePool::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + busy_;
}

void StorePool::stop_and_drain() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::lock_guard join(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void StorePool::loop() {
  while (true) {
    std::vector<CollectBatch> taken;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      while (!queue_.empty() && taken.size() < max_group_) {
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      busy_ += taken.size();
    }
    const size_t n = taken.size();
    // A throw loses this group (logged with its size); the thread goes on with the next one.
    if (!util::run_logged("[collect] store", [&] { store_(taken); }))
      util::logf("[collect] %d batches not stored", n);
    std::lock_guard lock(mu_);
    busy_ -= n;
  }
}

namespace {

struct ProcessStore {
  std::mutex mu;
  std::shared_ptr<StorePool> pool;
};

ProcessStore& process_store() {
  static ProcessStore s;
  return s;
}

}  // namespace

bool StorePool::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void start_collect_store(size_t threads, size_t capacity) {
  ProcessStore& s = process_store();
  std::lock_guard lock(s.mu);
  if (s.pool && !s.pool->stopping()) return;  // running (a stopped pool is replaced)
  s.pool = std::make_shared<StorePool>(threads, capacity, process_collect_batches);
}

void stop_collect_store() {
  std::shared_ptr<StorePool> pool = collect_store_pool();
  if (!pool) return;
  if (const size_t n = pool->pending(); n > 0) util::logf("[collect] stopping: %d batches to store", n);
  pool->stop_and_drain();  // the pool stays reachable (refusing) until it is replaced
}

std::shared_ptr<StorePool> collect_store_pool() {
  ProcessStore& s = process_store();
  std::lock_guard lock(s.mu);
  return s.pool;
}

}  // namespace zb::pipeline
