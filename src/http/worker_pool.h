#pragma once
// A fixed set of threads fed by a bounded queue.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util/thread_name.h"

namespace zb::http {

// Items are handed to run() on a worker thread in submission order. T must be movable and
// default-constructible (the queue is a ring of T). What run() throws is logged and the worker
// takes the next item.
template <class T>
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t capacity, std::function<void(T&)> run)
      : threads_(threads ? threads : 1), ring_(capacity ? capacity : 1), run_(std::move(run)) {}
  ~WorkerPool() {
    stop();
    join();
  }

  void start() {
    for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { loop(); });
  }
  // False when the queue is full or the pool is stopping; the item is left untouched then.
  bool try_submit(T& item) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || count_ == ring_.size()) return false;
      ring_[(head_ + count_) % ring_.size()] = std::move(item);
      ++count_;
    }
    cv_.notify_one();
    return true;
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  // Stops, handing the items still queued to `refused` (on the calling thread) instead of run();
  // the workers end once their current item is done.
  void stop(const std::function<void(T&)>& refused) {
    std::vector<T> left;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (; count_ > 0; --count_) {
        left.push_back(std::move(ring_[head_]));
        ring_[head_] = T();
        head_ = (head_ + 1) % ring_.size();
      }
    }
    cv_.notify_all();
    for (T& item : left) refused(item);
  }
  // Waits for the workers and drops what is still queued.
  void join() {
    for (auto& t : workers_) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // called from a task
      else
        t.join();
    }
    workers_.clear();
    std::lock_guard lock(mu_);
    for (auto& slot : ring_) slot = T();
    count_ = 0;
  }

 private:
  void loop() {
    util::name_this_thread("zb-worker");
    while (true) {
      T item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || count_ > 0; });
        if (stopping_) return;
        item = std::move(ring_[head_]);
        ring_[head_] = T();
        head_ = (head_ + 1) % ring_.size();
        --count_;
      }
      util::run_logged("http: worker", [&] { run_(item); });
    }
  }

  size_t threads_;
  std::vector<T> ring_;
  size_t head_ = 0, count_ = 0;
  bool stopping_ = false;
  std::function<void(T&)> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
};

}  // namespace zb::http
