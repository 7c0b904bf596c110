#pragma once
// The request memory the server holds at once (request heads from their first byte, bodies), and
// each connection's share of it. When a new share does not fit, heads and bodies still being read
// give way to it: those of networks holding more of the budget than the newcomer's, slowest
// first. A client that trickles heads or bodies from many networks, each within its own share, so
// fills the budget only until someone lighter needs it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "http/client_share.h"

namespace zb::http {

inline constexpr size_t kBudgetStep = 64 << 10;  // the first allocation of a body (larger ones grow from it)

class Reservation;

class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

 private:
  friend class Reservation;
  // n more bytes for r, cutting reads of heavier networks to make room; false when even that
  // does not free enough (nothing is cut then).
  bool take(Reservation& r, size_t n);
  void give(Reservation& r);
  void give_some(Reservation& r, size_t n);
  bool make_room(const Reservation& r, size_t need, Clock::time_point now);

  const size_t limit_;
  std::mutex mu_;
  size_t used_ = 0;
  size_t owed_ = 0;  // held by cut bodies not yet given back: used_ may pass limit_ by this
  std::unordered_set<Reservation*> reading_;  // heads and bodies being read, the ones that may be cut
};

// One connection's share of the budget, charged to its client's share as well (when it has one;
// the client share outlives the reservation).
class Reservation {
 public:
  explicit Reservation(MemoryBudget& b, ClientShare* client = nullptr) : budget_(b), client_(client) {}
  ~Reservation() { release(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  bool grow_to(size_t total);
  // Gives back what is held beyond total.
  void shrink_to(size_t total);
  void release();
  size_t held() const { return held_; }
  // A head or a body begins to be read: until done_reading, the share may be cut for a lighter
  // client.
  void start_reading(MemoryBudget::Clock::time_point now);
  // Bytes of it read so far (of a body, those that came with the header first).
  void count_read_from(uint64_t n) { read_.store(n, std::memory_order_relaxed); }
  void note_read(uint64_t n) { read_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t read() const { return read_.load(std::memory_order_relaxed); }
  // It has been read whole; false when it was cut meanwhile (the request is to be refused).
  bool done_reading();
  // Cut to make room for another client: the request is to be refused and its share given back.
  bool cut() const { return cut_.load(std::memory_order_relaxed); }

 private:
  friend class MemoryBudget;
  MemoryBudget& budget_;
  ClientShare* client_;
  size_t held_ = 0;          // changed by this connection's thread, under the budget's lock
  bool registered_ = false;  // this connection's thread's own: in the budget's bodies being read
  MemoryBudget::Clock::time_point start_{};
  std::atomic<bool> cut_{false};
  std::atomic<uint64_t> read_{0};
};

}  // namespace zb::http
