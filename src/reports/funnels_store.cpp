/*
 * Runs the funnel queries: listing live funnels, summing daily step users per channel,
 * soft-deleting by id and site, and creating under a per-site limit. Creation runs in a retrying
 * transaction that locks the site row before counting, so the count and the insert see the same
 * set of live funnels.
 */
#include "reports/funnels_store.h"

#include "db/convert.h"
#include "db/transaction.h"

namespace zb::reports {

namespace {

constexpr std::string_view kLiveFunnels = R"sql(
SELECT id, name, steps_json, created_at FROM zb_funnels
WHERE site_id = ? AND status = 1
ORDER BY id DESC)sql";

constexpr std::string_view kFunnelStepUsers = R"sql(
SELECT step_index, SUM(users_count) AS users FROM zb_funnel_stats_daily
WHERE funnel_id = ? AND day >= ? AND day <= ? AND channel = ?
GROUP BY step_index)sql";

// Every creator of a funnel takes this lock first, so the count below cannot change before the
// insert commits.
constexpr std::string_view kLockSite = R"sql(
SELECT id FROM zb_sites WHERE id = ? FOR UPDATE)sql";

constexpr std::string_view kCountLiveFunnels = R"sql(
SELECT COUNT(*) AS n FROM zb_funnels WHERE site_id = ? AND status = 1)sql";

constexpr std::string_view kInsertFunnel = R"sql(
INSERT INTO zb_funnels (site_id, name, steps_json, status, created_at) VALUES (?, ?, ?, 1, ?))sql";

constexpr std::string_view kDeleteFunnel = R"sql(
UPDATE zb_funnels SET status = 0 WHERE id = ? AND site_id = ?)sql";

// Carries a failed Result's error into another Result type, for the early returns inside the
// transaction.
template <class T>
std::unexpected<Error> failed(const Result<T>& r) {
  return std::unexpected(r.error());
}

}  // namespace

Result<db::Rows> live_funnels(db::Database& database, int64_t site_id) {
  return database.GetAllPrepared(kLiveFunnels, {site_id});
}

Result<std::map<int64_t, int64_t>> funnel_step_users(db::Database& database, int64_t funnel_id, int64_t from,
                                                     int64_t to, const std::string& channel) {
  auto rows = database.GetAllPrepared(kFunnelStepUsers, {funnel_id, from, to, channel});
  if (!rows) return failed(rows);
  std::map<int64_t, int64_t> users;
  // The query groups by step_index, so each step appears at most once. Steps without statistics
  // get no entry, and the page treats them as 0.
  for (const auto& r : *rows) users[db::toInt64(r["step_index"])] = db::toInt64(r["users"]);
  return users;
}

Result<std::optional<int64_t>> create_funnel(db::Database& database, const NewFunnel& funnel,
                                             int64_t max_live) {
  std::optional<int64_t> created;
  auto done = db::in_transaction_retrying(database.raw_pool(), [&](db::Tx& tx) -> Result<void> {
    // created is reset on each attempt, so a retried transaction cannot return an id from an
    // attempt that rolled back.
    created.reset();
    if (auto locked = tx.query(kLockSite, {funnel.site_id}); !locked) return failed(locked);
    auto count = tx.query(kCountLiveFunnels, {funnel.site_id});
    if (!count) return failed(count);
    // Reaching the limit commits without inserting, and created stays empty; an empty count result
    // counts as below the limit. Example: with max_live 3 and 3 live funnels, no id is returned.
    if (!count->empty() && db::toInt64(count->front()["n"]) >= max_live) return {};
    auto inserted =
        tx.exec(kInsertFunnel, {funnel.site_id, funnel.name, funnel.steps_json, funnel.created_at});
    if (!inserted) return failed(inserted);
    created = inserted->last_insert_id;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return created;
}

Result<int64_t> delete_funnel(db::Database& database, int64_t site_id, int64_t funnel_id) {
  return database.UpdatePrepared(kDeleteFunnel, {funnel_id, site_id});
}

}  // namespace zb::reports
