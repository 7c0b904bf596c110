#pragma once
// The collection store pool: a fixed set of threads fed by a bounded queue of accepted batches.
// A batch is accepted only when it fits in the queue (the request answers 503 "unavailable"
// otherwise, before anything is accepted); batches of different requests are stored at the same
// time. Stopping refuses new batches, lets the threads store every queued one, and returns when
// they are done.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/collect.h"

namespace zb::pipeline {

inline constexpr size_t kStoreThreads = 8;
inline constexpr size_t kStoreQueueBatches = 4096;

class StorePool {
 public:
  using StoreFn = std::function<void(CollectBatch&)>;
  StorePool(size_t threads, size_t capacity, StoreFn store);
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
  StoreFn store_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CollectBatch> queue_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::mutex join_mu_;  // one caller joins the threads, later ones wait for it
  std::vector<std::thread> threads_;
};

// The process-wide pool that HandleCollect feeds (processCollectBatch on each batch). Started at
// start-up; stopped (drained) at shutdown. Without it /collect answers 503 "unavailable".
void start_collect_store(size_t threads = kStoreThreads, size_t capacity = kStoreQueueBatches);
void stop_collect_store();
std::shared_ptr<StorePool> collect_store_pool();

}  // namespace zb::pipeline
