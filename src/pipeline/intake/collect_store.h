#pragma once
// The reads and writes of the collection endpoint outside the event tables: the site and its
// owner by site key, the site's allowed hosts, the monthly usage row, and the transaction that
// stores a prepared batch (event rows, session rows, usage row).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "pipeline/event_tables.h"
#include "pipeline/sessions.h"
#include "util/error.h"

namespace zb::pipeline {

// The live site of a key with its owner's row (owner_found false when the owner row is missing).
struct CollectSite {
  int64_t id = 0;
  int64_t user_id = 0;
  int64_t collect_enabled = 0;
  int64_t status = 0;
  std::string domain;
  bool owner_found = false;
  int64_t owner_status = 0;
  int64_t max_events_month = 0;
};

// Nothing when no live site (deleted_at NULL or 0) has the key.
Result<std::optional<CollectSite>> find_collect_site(db::Database& db, const std::string& site_key);
// Whether the site is live and collecting, with this owner, whose account is active.
Result<bool> site_collecting(db::Database& db, int64_t site_id, int64_t owner_id);
// origin_or_host of the site's zb_site_origins rows, in id order.
Result<std::vector<std::string>> site_origin_entries(db::Database& db, int64_t site_id);
// The owner's events of the month over all their sites, deleted ones included (the monthly cap is
// the owner's); 0 when there are none.
Result<int64_t> monthly_usage(db::Database& db, int64_t user_id, const std::string& month);

// A batch ready for the database: event rows per month table (in event order) and one folded
// session entry per session id (in order of first appearance).
struct PreparedBatch {
  std::string batch_id;  // kCollectBatchIdBytes bytes, written to zb_collect_batches with the rows
  // The batch may be stored already (replayed from the journal, or after a commit whose answer
  // was lost): its id is looked up before it is stored again.
  bool maybe_stored = false;
  int64_t site_id = 0;
  int64_t owner_id = 0;
  std::string month;
  int64_t now = 0;
  std::map<std::string, std::vector<EventRow>> rows_by_table;
  std::vector<SessionBatchEntry> sessions;
  int64_t events = 0;  // rows in rows_by_table
};

inline constexpr size_t kCollectBatchIdBytes = 16;
inline constexpr int kErrDuplicateKey = 1062;
// Ids of stored batches are kept this long (the journal never replays a batch later, and a
// sender retries its batch within minutes).
inline constexpr int64_t kStoredBatchIdSeconds = 86400;

// Stores batches (one or several queued at once) in one transaction: first their ids into
// zb_collect_batches (a batch stored already fails the transaction with a duplicate key, 1062),
// then per month table a multi-row INSERT of all their rows in batch order, per site (in
// ascending order) the session rows, a session met in several batches folded into one entry, and
// one usage row per (owner, site, month) raised by its number of events. Nothing is stored when
// it fails before the commit; commit_unknown is set when the commit itself failed, so that the
// transaction may or may not have been stored.
Result<void> store_prepared_batches(db::Database& db, const std::vector<const PreparedBatch*>& batches,
                                    bool& commit_unknown);
// The ids among ids that zb_collect_batches holds.
Result<std::vector<std::string>> stored_batch_ids(db::Database& db, const std::vector<std::string>& ids);
// Creates zb_collect_batches when it is missing (a server whose migrations are pending).
Result<void> ensure_collect_batch_table(db::Database& db);
// Removes the ids stored before the given time; the number removed.
Result<int64_t> prune_stored_batch_ids(db::Database& db, int64_t stored_before);

}  // namespace zb::pipeline
