#pragma once
// Transactions run by a function: begun, committed when the function succeeds, rolled back when
// it fails; and the same, run again when the server rolled the whole transaction back as the
// loser of a conflict. On one server that is the victim of a deadlock; on a Galera cluster also
// a transaction whose commit (or a statement) lost certification against a transaction that
// another node committed first: both come back as error 1213, with nothing of the transaction
// kept, so running it again from the top is safe.
#include <functional>

#include "db/pool.h"
#include "util/error.h"

namespace zb::db {

inline constexpr int kErrDeadlock = 1213;
inline constexpr int kDeadlockAttempts = 10;

// Runs fn inside one transaction and commits; any failure rolls everything back.
Result<void> in_transaction(Pool& pool, const std::function<Result<void>(Tx&)>& fn);

// in_transaction, run again after a short random pause (at most kDeadlockAttempts times in all)
// while it fails with kErrDeadlock. fn must start from scratch on each run (no state carried
// from a rolled-back attempt).
Result<void> in_transaction_retrying(Pool& pool, const std::function<Result<void>(Tx&)>& fn);

// A pause before attempt `attempt` + 1 that grows and differs between threads, so that the same
// two writers do not meet again at once.
void pause_after_deadlock(int attempt);

// One statement outside a transaction (autocommit), run again while it fails with kErrDeadlock
// (at most `attempts` times in all). On a Galera cluster a statement is also rolled back
// that way when another node's schema change or write to the same rows wins; nothing of it is
// kept, so running it again is safe.
template <class F>
auto statement_retrying(F&& run, int attempts = kDeadlockAttempts) -> decltype(run()) {
  for (int attempt = 1;; ++attempt) {
    auto done = run();
    if (done || done.error().code != kErrDeadlock || attempt >= attempts) return done;
    pause_after_deadlock(attempt);
  }
}

}  // namespace zb::db
