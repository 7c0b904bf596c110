#pragma once
// Storing accepted batches: every event cleaned and classified into its event row, the session
// rows folded per session id, then the batch (or the batches the store pool took from its queue
// at once) written in one transaction. A failure that a retry can survive (deadlock, lock wait
// time-out, lost or refused connection, server shutdown or restart, a vanished month table) is
// retried with growing pauses while the batches stay in memory; a batch that still cannot be
// stored is logged with its size.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "pipeline/intake/collect.h"
#include "pipeline/intake/collect_journal.h"
#include "pipeline/intake/collect_store.h"
#include "pipeline/intake/dropped_batches.h"
#include "util/error.h"

namespace zb::pipeline {

// How a batch is retried: pauses that grow from first_pause to max_pause, until give_up_after
// has passed (0: never) or *stop is set.
struct StoreRetryPolicy {
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds max_pause{2000};
  std::chrono::milliseconds give_up_after{60000};
  const std::atomic<bool>* stop = nullptr;
};

// The error of a store that gave up because *stop was set.
inline constexpr int kErrStoreStopped = 9002;

// Event times outside [received - 35 days, received + 1 hour] are replaced by the receive time.
inline constexpr int64_t kEventPastWindowSeconds = 35 * 86400;
inline constexpr int64_t kEventFutureWindowSeconds = 3600;

// The cleaned rows and session entries of a batch (no database work).
PreparedBatch prepare_collect_batch(CollectBatch& batch);

// True for errors after which the same statements may succeed.
bool survivable_store_error(const Error& e);
// True for the survivable errors that say the database cannot be used at all (down, hung, out of
// connections or of disk, refusing the account), as opposed to a deadlock or a lock wait.
bool database_unavailable(const Error& e);

// Stores prepared batches in one transaction, retrying survivable failures under the policy.
// A batch whose id is stored already, or repeats that of an earlier batch of the group, is left
// out (and, when stored_before is given, added to it).
Result<void> store_with_retry(db::Database& db, const std::vector<const PreparedBatch*>& batches,
                              const StoreRetryPolicy& policy = {},
                              std::vector<const PreparedBatch*>* stored_before = nullptr);

// Stores batches the store took from the journal together: one transaction for all of them;
// when that fails for a reason a retry cannot mend, each batch on its own, so that only a batch
// the database refuses is lost (and logged with its size). Survivable failures are retried until
// they pass, or until give_up is set: false then, and the entries stay in the journal. An entry
// that cannot be read or decoded is logged and dropped. A batch to check again whose site no
// longer collects is dropped and counted in `dropped`, which tells them.
bool process_collect_batches(std::vector<JournalEntry>& entries, const std::atomic<bool>& give_up,
                             DroppedBatches& dropped);

}  // namespace zb::pipeline
