/*
 * Bounds the callbacks that talk to the provider at once. in_ counts places held and waiting_
 * counts queue seats, both per client block and prefix, all under mu_. enter takes a place at once
 * when all three limits allow; otherwise it queues a Ticket that lives on its own stack and sleeps
 * on cv_ until leave grants it, a newcomer evicts it, or the wait runs out. leave hands freed
 * places to queued tickets and counts them in in_ before waking anyone, so a woken waiter only
 * checks its own flags.
 */
#include "accounts/oauth_gate.h"

namespace zb::accounts {

bool ProviderGate::fits_locked(const util::ClientKey& c) const {
  // All three limits must hold. For example, with 5 places in use, a block already holding 2 is
  // refused even though the total limit of 8 is not reached.
  return in_.total() < kGatePlaces && in_.of_block(c.block) < kGatePlacesPerBlock &&
         in_.of_prefix(c.prefix) < kGatePlacesPerPrefix;
}

size_t ProviderGate::holds_locked(const std::string& block) const {
  // Places and queue seats together; this is the weight compared when the queue is full.
  return in_.of_block(block) + waiting_.of_block(block);
}

std::list<ProviderGate::Ticket*>::iterator ProviderGate::heavier_waiter_locked(size_t holds) {
  auto pick = queue_.end();
  size_t most = holds;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    const size_t h = holds_locked((*it)->client.block);
    // Among equally heavy waiters, a later ticket replaces pick only when it is from the same
    // block as pick, so the newest of that block is chosen; a tie between different blocks keeps
    // the first one met.
    if (h > most || (pick != queue_.end() && h == most && (*pick)->client.block == (*it)->client.block)) {
      most = h;
      pick = it;  // the newest of the heaviest block: the last one met
    }
  }
  return pick;
}

std::optional<ProviderGate::Place> ProviderGate::enter(std::string_view address) {
  Ticket t{util::client_key(address)};
  std::unique_lock lock(mu_);
  if (fits_locked(t.client)) {
    in_.add(t.client);
    return Place(this, t.client);
  }
  const size_t holds = holds_locked(t.client.block);
  if (waiting_.of_block(t.client.block) >= kGateQueuePerBlock ||
      waiting_.of_prefix(t.client.prefix) >= kGateQueuePerPrefix)
    return std::nullopt;
  if (queue_.size() >= kGateQueue) {
    // holds + 1 counts the seat the newcomer would take. A newcomer whose block holds 1 gives 2
    // here, so only a waiter whose block holds at least 3 is evicted.
    auto heavier = heavier_waiter_locked(holds + 1);
    if (heavier == queue_.end()) return std::nullopt;
    (*heavier)->refused = true;
    waiting_.remove((*heavier)->client);
    queue_.erase(heavier);
    // The evicted ticket's flag and counts are already updated under the lock; the wakeup only
    // makes its enter return nothing.
    cv_.notify_all();
  }
  auto seat = queue_.insert(queue_.end(), &t);
  waiting_.add(t.client);
  // The predicate guards against spurious wakeups. Whoever sets granted or refused has already
  // erased the ticket from queue_, so only a timeout leaves it queued.
  const bool done = cv_.wait_for(lock, wait_, [&] { return t.granted || t.refused; });
  if (!done) {
    // On a timeout the predicate was false under the lock, so the ticket is still in queue_ and
    // waiting_ and must be removed here.
    waiting_.remove(t.client);
    queue_.erase(seat);
    return std::nullopt;
  }
  if (t.refused) return std::nullopt;
  // leave has already counted this place in in_ when it set granted.
  return Place(this, t.client);
}

void ProviderGate::leave(const util::ClientKey& c) {
  std::lock_guard lock(mu_);
  in_.remove(c);
  // Free places go to the waiters whose block, then prefix, holds the fewest places.
  for (;;) {
    auto best = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      const util::ClientKey& k = (*it)->client;
      if (!fits_locked(k)) continue;
      if (best == queue_.end()) {
        best = it;
        continue;
      }
      const util::ClientKey& b = (*best)->client;
      // The strict comparison keeps the earlier ticket on ties, so among equal shares the longest
      // waiting wins.
      if (std::pair(in_.of_block(k.block), in_.of_prefix(k.prefix)) <
          std::pair(in_.of_block(b.block), in_.of_prefix(b.prefix)))
        best = it;
    }
    if (best == queue_.end()) break;
    Ticket* t = *best;
    queue_.erase(best);
    waiting_.remove(t->client);
    in_.add(t->client);
    t->granted = true;
  }
  // One wakeup after all grants; every waiter rechecks its own ticket.
  cv_.notify_all();
}

size_t ProviderGate::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void ProviderGate::set_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  wait_ = wait;
}

}  // namespace zb::accounts
