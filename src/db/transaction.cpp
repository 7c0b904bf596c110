/*
 * Runs a caller's function inside one pooled transaction and commits or rolls back according to
 * its result. The retrying form repeats the whole of in_transaction on a deadlock error, pausing a
 * random, growing time between runs.
 */
#include "db/transaction.h"

#include <chrono>
#include <random>
#include <thread>

#include "util/log.h"

namespace zb::db {

Result<void> in_transaction(Pool& pool, const std::function<Result<void>(Tx&)>& fn) {
  auto tx = pool.begin();
  // If begin fails, fn is never called.
  if (!tx) return std::unexpected(tx.error());
  if (auto done = fn(*tx); !done) {
    // The error returned is the one that matters; a failed rollback is only logged.
    if (tx->active()) {
      if (auto rolled = tx->rollback(); !rolled) util::logf("[db] rollback: %v", rolled.error().message);
    }
    return done;
  }
  // A commit failure, including error 1213, is returned as is; in_transaction_retrying decides
  // whether to run again.
  return tx->commit();
}

void pause_after_deadlock(int attempt) {
  thread_local std::minstd_rand jitter(std::random_device{}());
  // The pause is 1 to 10*attempt ms: 1 to 10 ms after the first run, 1 to 30 ms after the third.
  // The generator is thread_local and seeded per thread, so threads pause differently.
  const auto pause_ms = static_cast<int>(jitter() % static_cast<unsigned>(10 * attempt)) + 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
}

Result<void> in_transaction_retrying(Pool& pool, const std::function<Result<void>(Tx&)>& fn) {
  for (int attempt = 1;; ++attempt) {
    auto done = in_transaction(pool, fn);
    // With kDeadlockAttempts 10, fn runs at most 10 times with at most 9 pauses.
    if (done || done.error().code != kErrDeadlock || attempt >= kDeadlockAttempts) return done;
    pause_after_deadlock(attempt);
  }
}

}  // namespace zb::db
