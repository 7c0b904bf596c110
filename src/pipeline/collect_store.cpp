/*
 * Loads a site by its key together with its owner, the site's origin entries and a month's event
 * count, and stores a prepared batch of collected events. store_prepared_batch first makes sure
 * every monthly table the batch writes to exists, then, inside one in_transaction call, inserts
 * each table's rows in multi-row statements, upserts the batch's sessions and adds the batch's
 * event count to the owner's monthly usage. The first failing step ends the callback and its error
 * is returned.
 */
#include "pipeline/collect_store.h"

#include "db/convert.h"
#include "pipeline/multi_row.h"
#include "util/log.h"

namespace zb::pipeline {

namespace {

// The LEFT JOIN keeps a site whose owner row is missing; its owner columns then come back NULL. A
// deleted_at of NULL or 0 both count as not deleted.
constexpr std::string_view kSelectSiteByKey = R"sql(
SELECT s.id, s.user_id, s.collect_enabled, s.status, s.domain,
       u.id AS owner_id, u.status AS owner_status, u.max_events_month
FROM zb_sites s LEFT JOIN zb_users u ON u.id = s.user_id
WHERE s.site_key = ? AND (s.deleted_at IS NULL OR s.deleted_at = 0))sql";

constexpr std::string_view kSelectSiteOrigins = R"sql(
SELECT origin_or_host FROM zb_site_origins WHERE site_id = ? ORDER BY id)sql";

constexpr std::string_view kSelectMonthlyUsage = R"sql(
SELECT event_count FROM zb_usage_monthly WHERE user_id = ? AND site_id = ? AND month = ?)sql";

// On an existing (user, site, month) row the count is added, not replaced: batches of 5 and then 3
// events leave 8.
constexpr std::string_view kAddMonthlyUsage = R"sql(
INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES (?, ?, ?, ?, ?)
ON DUPLICATE KEY UPDATE event_count = event_count + VALUES(event_count), updated_at = VALUES(updated_at))sql";

}  // namespace

Result<std::optional<CollectSite>> find_collect_site(db::Database& database, const std::string& site_key) {
  auto row = database.GetRowPrepared(kSelectSiteByKey, {site_key});
  if (!row) return std::unexpected(row.error());
  // An unknown key is an empty optional, not an error, so callers can tell it apart from a failed
  // query.
  if (!row->has_value()) return std::optional<CollectSite>();
  const db::Row& r = **row;
  CollectSite site;
  site.id = db::toInt(r["id"]);
  site.user_id = db::toInt(r["user_id"]);
  site.collect_enabled = db::toInt(r["collect_enabled"]);
  site.status = db::toInt(r["status"]);
  site.domain = db::toStr(r["domain"]);
  // Only owner_id tells whether the joined owner row was there; owner_status and max_events_month
  // are converted even when they are NULL.
  site.owner_found = !db::IsNull(r["owner_id"]);
  site.owner_status = db::toInt(r["owner_status"]);
  site.max_events_month = db::toInt(r["max_events_month"]);
  return std::optional<CollectSite>(std::move(site));
}

Result<std::vector<std::string>> site_origin_entries(db::Database& database, int64_t site_id) {
  auto rows = database.GetAllPrepared(kSelectSiteOrigins, {site_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(db::toStr(r["origin_or_host"]));
  return out;
}

Result<int64_t> monthly_usage(db::Database& database, int64_t user_id, int64_t site_id,
                              const std::string& month) {
  auto v = database.GetOnePrepared(kSelectMonthlyUsage, {user_id, site_id, month});
  if (!v) return std::unexpected(v.error());
  // A month with no usage row yet counts as 0 events.
  return v->has_value() ? db::toInt(**v) : 0;
}

Result<void> store_prepared_batch(db::Database& database, const PreparedBatch& batch) {
  // Tables first: their definitions would end the transaction.
  for (const auto& [table, rows] : batch.rows_by_table) {
    if (auto made = ensure_known_event_table(database, table); !made) return made;
  }
  return in_transaction(database.raw_pool(), [&](db::Tx& tx) -> Result<void> {
    for (const auto& [table, rows] : batch.rows_by_table) {
      // Rows go in statements of at most kRowsPerStatement rows, and the last statement takes
      // whatever remains.
      for (size_t first = 0; first < rows.size(); first += kRowsPerStatement) {
        const size_t n = std::min(kRowsPerStatement, rows.size() - first);
        db::Args args;
        args.reserve(n * 22);
        for (size_t i = first; i < first + n; ++i) append_event_row_args(args, rows[i]);
        auto done = tx.Exec(event_insert_sql(table, n), args);
        if (!done) {
          // On a missing-table error the table is forgotten before the error is returned, so it is
          // not taken as known afterwards.
          if (done.error().code == kErrNoSuchEventTable) forget_event_table(table);
          return std::unexpected(done.error());
        }
      }
    }
    if (auto sessions = upsert_session_batch(tx, batch.site_id, batch.sessions); !sessions) return sessions;
    // A batch that counted no events writes no usage row.
    if (batch.events > 0) {
      auto usage =
          tx.Exec(kAddMonthlyUsage, {batch.owner_id, batch.site_id, batch.month, batch.events, batch.now});
      if (!usage) return std::unexpected(usage.error());
    }
    return {};
  });
}

}  // namespace zb::pipeline
