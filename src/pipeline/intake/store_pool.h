#pragma once
// The collection store pool: a fixed set of threads fed by a bounded queue of accepted batches.
// A batch is accepted only when it fits in the queue (the request answers 503 "unavailable"
// otherwise, before anything is accepted); batches of different requests are stored at the same
// time, and a thread that finds several waiting takes them together. Stopping refuses new batches, lets the
// threads store every queued one, and returns when they are done.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/intake/collect.h"

namespace zb::pipeline {

inline constexpr size_t kStoreThreads = 8;
inline constexpr size_t kStoreQueueBatches = 4096;
// Batches a thread takes from the queue at once (stored in one transaction): one when the pool
// keeps up, more as a backlog forms.
inline constexpr size_t kStoreGroupBatches = 32;

class StorePool {
 public:
  // Stores the batches a thread took from the queue at once (at most max_group, in queue order).
  using StoreFn = std::function<void(std::vector<CollectBatch>&)>;
  StorePool(size_t threads, size_t capacity, StoreFn store, size_t max_group = kStoreGroupBatches);
  ~StorePool();  // stops and drains
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // False when the queue is full or the pool is stopping; the batch is left untouched then.
  bool try_submit(CollectBatch& batch);
  // True when a submit would be refused now.
  bool saturated() const;
  // Refuses new batches, stores every queued one and joins the threads. Idempotent.
  void stop_and_drain();
  // Batches queued or being stored.
  size_t pending() const;
  // True once stop_and_drain began.
  bool stopping() const;

 private:
  void loop();

  const size_t capacity_;
  const size_t max_group_;
  StoreFn store_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CollectBatch> queue_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::mutex join_mu_;  // one caller joins the threads, later ones wait for it
  std::vector<std::thread> threads_;
};

// The process-wide pool that HandleCollect feeds (process_collect_batches on what a thread takes). Started at
// start-up; stopped (drained) at shutdown. Without it /collect answers 503 "unavailable".
void start_collect_store(size_t threads = kStoreThreads, size_t capacity = kStoreQueueBatches);
void stop_collect_store();
std::shared_ptr<StorePool> collect_store_pool();

}  // namespace zb::pipeline
