/*
 * Database side of /collect intake. It looks up a site by key with its owner, checks whether a
 * site still collects, reads a site's origin entries, an owner's monthly total and which batch ids
 * are already stored, and creates and prunes the batch-id table. store_prepared_batches writes a
 * group of prepared batches in one transaction: batch ids first, then event rows per month table,
 * merged session entries, summed usage, and late days for the roll-up. Tables that would end a
 * transaction are made before it begins.
 */
#include "pipeline/intake/collect_store.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "db/convert.h"
#include "pipeline/event_insert.h"
#include "pipeline/intake/collect_batch.h"
#include "pipeline/local_time.h"
#include "pipeline/multi_row.h"
#include "pipeline/rollup_state.h"
#include "pipeline/site_zone.h"
#include "util/log.h"

namespace zb::pipeline {

namespace {

// LEFT JOIN keeps a site whose owner row is missing, with its owner columns null. A deleted_at of
// NULL or 0 both mean not deleted.
constexpr std::string_view kSelectSiteByKey = R"sql(
SELECT s.id, s.user_id, s.collect_enabled, s.status, s.domain,
       u.id AS owner_id, u.status AS owner_status, u.max_events_month
FROM zb_sites s LEFT JOIN zb_users u ON u.id = s.user_id
WHERE s.site_key = ? AND (s.deleted_at IS NULL OR s.deleted_at = 0))sql";

// A row comes back only if the site is live, collecting, still owned by that user, and its owner
// is active.
constexpr std::string_view kSelectCollectingSite = R"sql(
SELECT s.id FROM zb_sites s JOIN zb_users u ON u.id = s.user_id
WHERE s.id = ? AND s.user_id = ? AND (s.deleted_at IS NULL OR s.deleted_at = 0)
  AND s.status = 1 AND s.collect_enabled = 1 AND u.status = 1)sql";

constexpr std::string_view kSelectSiteOrigins = R"sql(
SELECT origin_or_host FROM zb_site_origins WHERE site_id = ? ORDER BY id)sql";

// COALESCE turns a month with no rows into 0, summed over all the owner's sites.
constexpr std::string_view kSelectMonthlyUsage = R"sql(
SELECT COALESCE(SUM(event_count), 0) FROM zb_usage_monthly WHERE user_id = ? AND month = ?)sql";

// A row already there for the key gets the new events added to its count, and its updated_at
// replaced.
constexpr RowsInsert kAddMonthlyUsage = {
    .head = "INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES ",
    .tuple = "(?, ?, ?, ?, ?)",
    .tail =
        " ON DUPLICATE KEY UPDATE event_count = event_count + VALUES(event_count), "
        "updated_at = VALUES(updated_at)",
    .width = 5,
};

// There is no duplicate clause and batch_id is the primary key, so an id already stored makes this
// insert fail.
constexpr RowsInsert kAddBatchIds = {
    .head = "INSERT INTO zb_collect_batches (batch_id, stored_at) VALUES ",
    .tuple = "(?, ?)",
    .tail = "",
    .width = 2,
};

constexpr std::string_view kSelectStoredBatchIdsHead = R"sql(
SELECT batch_id FROM zb_collect_batches WHERE batch_id IN )sql";

// The same definition as install/database.sql and the migration that adds the table.
constexpr std::string_view kCreateBatchTable = R"sql(
CREATE TABLE IF NOT EXISTS zb_collect_batches (
  batch_id BINARY(16) NOT NULL,
  stored_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (batch_id),
  KEY idx_stored_at (stored_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)sql";

// At most 10000 rows per statement; prune_stored_batch_ids repeats it.
constexpr std::string_view kPruneBatchIds = R"sql(
DELETE FROM zb_collect_batches WHERE stored_at < ? LIMIT 10000)sql";

// The session entries of a group per site, a session of several batches folded into one entry
// (in order of first appearance).
std::map<int64_t, std::vector<SessionBatchEntry>> sessions_by_site(
    const std::vector<const PreparedBatch*>& batches) {
  std::map<int64_t, std::vector<SessionBatchEntry>> out;
  // Maps (site, session) to that session's position in its site's vector.
  std::map<std::pair<int64_t, std::string>, size_t> index;
  for (const PreparedBatch* b : batches) {
    std::vector<SessionBatchEntry>& site = out[b->site_id];
    for (const SessionBatchEntry& e : b->sessions) {
      // site.size() is the index the entry will take if this is its first appearance. Example:
      // batches {s1} and {s1, s2} for site 7 give [s1 merged with the later s1, s2].
      auto [it, fresh] = index.try_emplace({b->site_id, e.session_id}, site.size());
      if (fresh)
        site.push_back(e);
      else
        merge_session_entry(site[it->second], e);
    }
  }
  return out;
}

}  // namespace

Result<std::optional<CollectSite>> find_collect_site(db::Database& database, const std::string& site_key) {
  auto row = database.GetRowPrepared(kSelectSiteByKey, {site_key});
  if (!row) return std::unexpected(row.error());
  // No row is an empty optional, not an error.
  if (!row->has_value()) return std::optional<CollectSite>();
  const db::Row& r = **row;
  CollectSite site;
  site.id = db::toInt(r["id"]);
  site.user_id = db::toInt(r["user_id"]);
  site.collect_enabled = db::toInt(r["collect_enabled"]);
  site.status = db::toInt(r["status"]);
  site.domain = db::toStr(r["domain"]);
  // The owner is found only if the join matched, which shows in owner_id not being null.
  site.owner_found = !db::is_null(r["owner_id"]);
  site.owner_status = db::toInt(r["owner_status"]);
  site.max_events_month = db::toInt(r["max_events_month"]);
  return std::optional<CollectSite>(std::move(site));
}

Result<bool> site_collecting(db::Database& database, int64_t site_id, int64_t owner_id) {
  auto row = database.GetRowPrepared(kSelectCollectingSite, {site_id, owner_id});
  if (!row) return std::unexpected(row.error());
  // True only if a row came back.
  return row->has_value();
}

Result<std::vector<std::string>> site_origin_entries(db::Database& database, int64_t site_id) {
  auto rows = database.GetAllPrepared(kSelectSiteOrigins, {site_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(db::toStr(r["origin_or_host"]));
  return out;
}

Result<int64_t> monthly_usage(db::Database& database, int64_t user_id, const std::string& month) {
  auto v = database.GetOnePrepared(kSelectMonthlyUsage, {user_id, month});
  if (!v) return std::unexpected(v.error());
  // With no value the usage counts as 0.
  return v->has_value() ? db::toInt(**v) : 0;
}

Result<std::vector<std::string>> stored_batch_ids(db::Database& database,
                                                  const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // Ids go in chunks of kRowsPerStatement, the last chunk taking what is left. An empty list sends
  // no statement and returns nothing.
  for (size_t first = 0; first < ids.size(); first += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, ids.size() - first);
    std::string sql(kSelectStoredBatchIdsHead);
    sql += "(";
    db::Args args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ", ?" : "?";
      // Bound as bytes, to match the BINARY(16) column.
      args.push_back(db::Bytes{ids[first + i]});
    }
    sql += ")";
    auto rows = database.GetAllPrepared(sql, args);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) out.push_back(db::toStr(r["batch_id"]));
  }
  return out;
}

Result<void> ensure_collect_batch_table(db::Database& database) {
  // IF NOT EXISTS makes repeat calls leave an existing table as it is.
  auto made = database.raw_pool().exec_text(kCreateBatchTable);
  if (!made) return fail_wrap("create zb_collect_batches", made.error());
  return {};
}

Result<int64_t> prune_stored_batch_ids(db::Database& database, int64_t stored_before) {
  int64_t removed = 0;
  while (true) {
    auto n = database.DeletePrepared(kPruneBatchIds, {stored_before});
    if (!n) return std::unexpected(n.error());
    removed += *n;
    // Fewer than the statement's limit means nothing older is left. A full 10000 runs once more,
    // which may delete 0.
    if (*n < 10000) return removed;
  }
}

Result<void> store_prepared_batches(db::Database& database, const std::vector<const PreparedBatch*>& batches,
                                    bool& commit_unknown) {
  // Cleared first, so any failure before the commit reports false.
  commit_unknown = false;
  // Rows per month table in batch order, and events per usage row.
  std::map<std::string, std::vector<const EventRow*>> rows_by_table;
  std::map<std::tuple<int64_t, int64_t, std::string>, int64_t> usage;
  int64_t now = 0;
  for (const PreparedBatch* b : batches) {
    for (const auto& [table, rows] : b->rows_by_table) {
      for (const EventRow& r : rows) rows_by_table[table].push_back(&r);
    }
    // Events are summed per (owner, site, month). Batches with no events add no usage row.
    if (b->events > 0) usage[{b->owner_id, b->site_id, b->month}] += b->events;
    // The latest batch time becomes updated_at for every usage row.
    now = std::max(now, b->now);
  }
  // Tables first: their definitions would end the transaction.
  for (const auto& [table, rows] : rows_by_table) {
    if (auto made = ensure_known_event_table(database, table); !made) return made;
  }
  const auto sessions = sessions_by_site(batches);
  const int64_t stored_at = now_unix();
  // Events of days before their site's today (in the site's zone): their days are marked for the
  // roll-up to count again. Without the zones read, the server's zone decides.
  std::vector<int64_t> site_ids;
  for (const PreparedBatch* b : batches) site_ids.push_back(b->site_id);
  std::sort(site_ids.begin(), site_ids.end());
  // Sort and unique leave each site once for the zone lookup.
  site_ids.erase(std::unique(site_ids.begin(), site_ids.end()), site_ids.end());
  auto zones = load_site_zones(database, site_ids);
  // A database that cannot answer fails the attempt as any of its statements would (an outage is
  // logged once, by the retries); another failure leaves the server's zone.
  if (!zones && survivable_store_error(zones.error())) return std::unexpected(zones.error());
  if (!zones) util::logf("[collect] %v", zones.error().message);
  std::map<int64_t, std::pair<const util::TimeZone*, int64_t>> site_today;  // zone, today's start
  for (int64_t id : site_ids) {
    const util::TimeZone* zone = nullptr;
    if (zones) {
      if (auto it = zones->find(id); it != zones->end()) zone = it->second.get();
    }
    // Each site's zone (null when unread or absent) and its local midnight at stored_at.
    site_today[id] = {zone, local_midnight(zone, stored_at)};
  }
  std::set<std::pair<int64_t, std::string>> late_days;
  for (const auto& [table, rows] : rows_by_table) {
    for (const EventRow* r : rows) {
      const auto it = site_today.find(r->site_id);
      const util::TimeZone* zone = it != site_today.end() ? it->second.first : nullptr;
      // A row whose site is not among the batches' sites falls back to the server's midnight.
      const int64_t today = it != site_today.end() ? it->second.second : local_midnight(stored_at);
      // A ts of 0 or less is never taken as late. The set keeps each site and day once.
      if (r->ts > 0 && r->ts < today) late_days.emplace(r->site_id, local_day_text(zone, r->ts));
    }
  }
  if (!late_days.empty()) {
    // The roll-up tables are made only when some day is to be marked, and outside the transaction
    // like the event tables.
    if (auto made = ensure_rollup_state_tables(database); !made) return made;
  }
  db::Args ids;
  ids.reserve(batches.size() * 2);
  // Two arguments per batch, its id and the shared stored_at.
  for (const PreparedBatch* b : batches) ids.insert(ids.end(), {db::Bytes{b->batch_id}, stored_at});
  auto tx = database.raw_pool().begin();
  if (!tx) return std::unexpected(tx.error());
  auto written = [&]() -> Result<void> {
    // The ids first: a batch stored already ends the transaction before any row is written.
    if (auto done = exec_rows_insert(*tx, kAddBatchIds, ids); !done) return done;
    for (const auto& [table, rows] : rows_by_table) {
      for (size_t first = 0; first < rows.size(); first += kRowsPerStatement) {
        const size_t n = std::min(kRowsPerStatement, rows.size() - first);
        db::Args args;
        args.reserve(n * 22);
        for (size_t i = first; i < first + n; ++i) append_event_row_args(args, *rows[i]);
        auto done = tx->exec(event_insert_sql(table, n), args);
        if (!done) {
          // A missing month table is forgotten before failing, so the next attempt does not take
          // it as known.
          if (done.error().code == kErrNoSuchEventTable) forget_event_table(table);
          return std::unexpected(done.error());
        }
      }
    }
    // Sites and usage keys in ascending order, so that concurrent groups lock shared rows in the
    // same order.
    if (auto done = upsert_session_batches(*tx, sessions); !done) return done;
    db::Args args;
    for (const auto& [key, events] : usage) {
      const auto& [owner, site, month] = key;
      // Rows come in map order of (owner, site, month), which keeps the lock order the comment
      // above asks for.
      args.insert(args.end(), {owner, site, month, events, now});
    }
    if (auto done = exec_rows_insert(*tx, kAddMonthlyUsage, args); !done) return done;
    return mark_late_days(*tx, late_days);
  }();
  if (!written) {
    // The error returned is the one that matters; a failed rollback is only logged.
    if (tx->active()) {
      // Rollback is tried only while the transaction is still active.
      if (auto rolled = tx->rollback(); !rolled) util::logf("[db] rollback: %v", rolled.error().message);
    }
    return written;
  }
  auto committed = tx->commit();
  // After a failed commit it cannot be told whether the rows were kept, and the caller learns this
  // through commit_unknown. Since the ids went in the same transaction, retrying a batch that did
  // commit fails on its id and writes no rows again.
  if (!committed) commit_unknown = true;
  return committed;
}

}  // namespace zb::pipeline
