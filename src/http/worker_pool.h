#pragma once
// A fixed set of threads fed by a bounded queue that is shared fairly between clients
// (util::FairQueue): the threads take the waiting items of the prefixes (an IPv4 /24, an IPv6
// /48) in turn and of their blocks (an IPv4 address, an IPv6 /64) in turn, so that one client's
// backlog delays anyone else's item by at most one item of each waiting client.
//
// A queue of a given capacity holds at most that many items, one client block at most
// capacity/16 of them (at least one) and one prefix at most capacity/4 (at least a block's). An
// item past its client's share is refused. When the queue is full, the newest item of the
// heaviest block (of the heaviest prefix, else of the newcomer's own) gives way to a newcomer
// whose prefix, or block in that prefix, would still hold less; else the newcomer is refused.
// Items given without a client (a peer that stands for many clients) are bounded by the whole
// queue only, and never give way. Capacity 0: the queue is bounded by what feeds it (the server
// queues one request per connection at most, so that the connections' bounds are its own).
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/fair_queue.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace zb::http {

// Items are handed to run() on a worker thread. T must be movable. What run() throws is logged
// and the worker takes the next item.
template <class T>
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t capacity, std::function<void(T&)> run)
      : threads_(threads ? threads : 1),
        capacity_(capacity),
        block_cap_(std::max<size_t>(1, capacity_ / 16)),
        prefix_cap_(std::max(block_cap_, capacity_ / 4)),
        run_(std::move(run)) {}
  ~WorkerPool() {
    stop();
    join();
  }

  void start() {
    for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { loop(); });
  }
  // Queues the item of the client. False when the pool is stopping or the item is refused; it is
  // left untouched then. An item that gave way to it is moved to *gave_way, to be answered as
  // refused by the caller.
  bool try_submit(T& item, const util::ClientKey& client = {}, std::optional<T>* gave_way = nullptr) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      std::optional<util::ClientKey> room = room_for_locked(client);
      if (!room) return false;
      if (!room->block.empty()) {
        T out = queue_.pop_newest(room->block).item;
        if (gave_way) gave_way->emplace(std::move(out));
      }
      queue_.push(client, std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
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
      while (!queue_.empty()) left.push_back(queue_.pop().item);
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
    while (!queue_.empty()) queue_.pop();
  }

 private:
  // Whether the client's item may join: nothing when it is refused, an empty key when there is
  // room, else the block whose newest item gives way.
  std::optional<util::ClientKey> room_for_locked(const util::ClientKey& k) const {
    if (capacity_ == 0) return util::ClientKey{};
    const util::ClientShares& s = queue_.shares();
    const bool shared = k.block.empty();
    if (!shared && (s.of_block(k.block) >= block_cap_ || s.of_prefix(k.prefix) >= prefix_cap_))
      return std::nullopt;
    if (queue_.size() < capacity_) return util::ClientKey{};
    auto bounded = [](const std::string& block) { return !block.empty(); };
    util::ClientKey v = s.heaviest_where(bounded);
    if (v.block.empty()) return std::nullopt;
    if (shared) return v;
    if (v.prefix != k.prefix && s.of_prefix(v.prefix) > s.of_prefix(k.prefix) + 1) return v;
    v = s.heaviest_where(bounded, k.prefix);  // a heavier block of the newcomer's own prefix
    if (!v.block.empty() && s.of_block(v.block) > s.of_block(k.block) + 1) return v;
    return std::nullopt;
  }

  void loop() {
    util::name_this_thread("zb-worker");
    while (true) {
      std::optional<T> item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        item.emplace(queue_.pop().item);
      }
      util::run_logged("http: worker", [&] { run_(*item); });
    }
  }

  size_t threads_;
  const size_t capacity_, block_cap_, prefix_cap_;
  util::FairQueue<T> queue_;
  bool stopping_ = false;
  std::function<void(T&)> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
};

}  // namespace zb::http
