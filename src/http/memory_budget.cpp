#include "http/memory_budget.h"

#include <algorithm>
#include <vector>

namespace zb::http {

namespace {

// A body's rate is measured over at least this long, so that a body just begun is judged by what
// came with its header.
constexpr auto kRateFloor = std::chrono::milliseconds(100);

}  // namespace

bool MemoryBudget::take(Reservation& r, size_t n) {
  std::lock_guard lock(mu_);
  if (r.cut()) return false;
  const size_t room = limit_ + owed_;
  if (used_ > room || n > room - used_) {
    if (!make_room(r, used_ + n - room, Clock::now())) return false;
  }
  used_ += n;
  r.held_ += n;
  return true;
}

void MemoryBudget::give_some(Reservation& r, size_t n) {
  std::lock_guard lock(mu_);
  used_ -= n;
  if (r.cut()) owed_ -= n;
  r.held_ -= n;
}

void MemoryBudget::give(Reservation& r) {
  std::lock_guard lock(mu_);
  used_ -= r.held_;
  if (r.cut()) owed_ -= r.held_;
  r.held_ = 0;
  reading_.erase(&r);
  r.cut_.store(false, std::memory_order_relaxed);
}

// Cuts heads and bodies being read until `need` bytes are owed back: only those whose network
// holds more of the budget than r's (a client never gives way to a heavier one, nor to its own
// network), the slowest first, the heavier network first among equally slow ones.
bool MemoryBudget::make_room(const Reservation& r, size_t need, Clock::time_point now) {
  const size_t own = r.client_ ? r.client_->network_bytes() : 0;
  struct Candidate {
    double rate;
    size_t network;
    Reservation* body;
  };
  std::vector<Candidate> candidates;
  size_t offered = 0;
  for (Reservation* b : reading_) {
    const size_t network = b->client_ ? b->client_->network_bytes() : 0;
    if (b == &r || b->held_ == 0 || network <= own) continue;
    const auto elapsed = std::max<Clock::duration>(now - b->start_, kRateFloor);
    const double rate = static_cast<double>(b->read()) / std::chrono::duration<double>(elapsed).count();
    candidates.push_back({rate, network, b});
    offered += b->held_;
  }
  if (offered < need) return false;
  // Usually one body frees enough: pick them one at a time rather than sorting them all.
  auto first = [](const Candidate& a, const Candidate& b) {
    return a.rate != b.rate ? a.rate < b.rate : a.network > b.network;
  };
  for (size_t freed = 0; freed < need;) {
    auto it = std::min_element(candidates.begin(), candidates.end(), first);
    Reservation& b = *it->body;
    b.cut_.store(true, std::memory_order_relaxed);
    reading_.erase(&b);
    owed_ += b.held_;
    freed += b.held_;
    *it = candidates.back();
    candidates.pop_back();
  }
  return true;
}

bool Reservation::grow_to(size_t total) {
  if (total <= held_) return true;
  size_t n = total - held_;
  if (client_ && !client_->take_bytes(n)) return false;
  if (!budget_.take(*this, n)) {
    if (client_) client_->give_bytes(n);
    return false;
  }
  return true;
}

void Reservation::shrink_to(size_t total) {
  if (total >= held_) return;
  const size_t n = held_ - total;
  budget_.give_some(*this, n);
  if (client_) client_->give_bytes(n);
}

void Reservation::release() {
  const size_t held = held_;
  if (!held && !registered_) return;
  registered_ = false;
  budget_.give(*this);
  if (client_ && held) client_->give_bytes(held);
}

void Reservation::start_reading(MemoryBudget::Clock::time_point now) {
  std::lock_guard lock(budget_.mu_);
  if (cut()) return;
  start_ = now;
  registered_ = true;
  budget_.reading_.insert(this);
}

bool Reservation::done_reading() {
  if (!registered_) return !cut();
  registered_ = false;
  std::lock_guard lock(budget_.mu_);
  budget_.reading_.erase(this);
  return !cut();
}

}  // namespace zb::http
