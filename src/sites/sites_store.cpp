/*
 * Runs the SQL behind the user panel's sites. The read functions each pass one prepared query
 * straight to the database. create_site and update_site each run a retried transaction that first
 * locks a row, then writes the site and rewrites its origin hosts through insert_origins. A site
 * counts as live while deleted_at is NULL or 0, and the owner reads, the count, the lock and the
 * soft delete all test that. A reached quota comes back as an empty optional, not an error, while
 * a vanished site on update comes back as the error "not found".
 */
#include "sites/sites_store.h"

#include "db/convert.h"
#include "db/transaction.h"

namespace zb::sites {

namespace {

// Both id and user_id must match, so another user's site id gives no row at all.
constexpr std::string_view kOwnedSite = R"sql(
SELECT * FROM zb_sites
WHERE id = ? AND user_id = ? AND (deleted_at IS NULL OR deleted_at = 0)
LIMIT 1
)sql";

constexpr std::string_view kUserSitesList = R"sql(
SELECT id, name, site_key, exclude_bots_default, heat_sample_rate
FROM zb_sites
WHERE user_id = ? AND (deleted_at IS NULL OR deleted_at = 0)
ORDER BY id DESC
)sql";

constexpr std::string_view kSitesPageRows = R"sql(
SELECT id, name, domain, site_key, sample_rate, collect_enabled, status, sdk_last_seen_at, created_at,
       timezone
FROM zb_sites
WHERE user_id = ? AND (deleted_at IS NULL OR deleted_at = 0)
ORDER BY id DESC
)sql";

constexpr std::string_view kMaxSites = R"sql(
SELECT max_sites FROM zb_users WHERE id = ? LIMIT 1
)sql";

// Ordering by id gives insertion order, and update_site rewrites all hosts in the order given, so
// this returns the list as it was last saved.
constexpr std::string_view kSiteOrigins = R"sql(
SELECT origin_or_host FROM zb_site_origins
WHERE site_id = ? AND origin_or_host <> ''
ORDER BY id ASC
)sql";

// Taken inside the create transaction: the lock on the user's row makes concurrent creations
// of one user wait for each other, so the count below cannot be passed twice.
constexpr std::string_view kLockUserQuota = R"sql(
SELECT max_sites FROM zb_users WHERE id = ? FOR UPDATE
)sql";

constexpr std::string_view kCountLiveSites = R"sql(
SELECT COUNT(*) AS n FROM zb_sites
WHERE user_id = ? AND (deleted_at IS NULL OR deleted_at = 0)
)sql";

// status is fixed at 1 in the statement; the twelve placeholders are bound in exactly the order
// create_site lists them.
constexpr std::string_view kInsertSite = R"sql(
INSERT INTO zb_sites
  (user_id, site_key, site_secret, name, domain, sample_rate, heat_sample_rate, collect_enabled,
   exclude_bots_default, timezone, status, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)
)sql";

// Checks ownership and liveness and holds the row's lock until the transaction ends, so other
// writes to that row wait meanwhile.
constexpr std::string_view kLockOwnedSite = R"sql(
SELECT id FROM zb_sites
WHERE id = ? AND user_id = ? AND (deleted_at IS NULL OR deleted_at = 0)
FOR UPDATE
)sql";

// This statement does not test deleted_at itself; update_site runs it only after kLockOwnedSite
// has found the row live in the same transaction.
constexpr std::string_view kUpdateSite = R"sql(
UPDATE zb_sites
SET name = ?, domain = ?, sample_rate = ?, heat_sample_rate = ?, collect_enabled = ?,
    exclude_bots_default = ?, timezone = ?, updated_at = ?
WHERE id = ? AND user_id = ?
)sql";

constexpr std::string_view kDeleteOrigins = R"sql(
DELETE FROM zb_site_origins WHERE site_id = ?
)sql";

constexpr std::string_view kInsertOrigin = R"sql(
INSERT INTO zb_site_origins (site_id, origin_or_host, created_at) VALUES (?, ?, ?)
)sql";

// The liveness test makes a repeated delete change 0 rows and keeps the first deleted_at.
constexpr std::string_view kSoftDeleteSite = R"sql(
UPDATE zb_sites
SET deleted_at = ?, status = 0, updated_at = ?
WHERE id = ? AND user_id = ? AND (deleted_at IS NULL OR deleted_at = 0)
)sql";

// Rewraps the error of a Result of any type, so it converts into the caller's own Result type.
template <class T>
std::unexpected<Error> failed(const Result<T>& r) {
  return std::unexpected(r.error());
}

// One INSERT per host, in order and unfiltered; the first failure stops the loop and its error
// goes up to the enclosing transaction.
Result<void> insert_origins(db::Tx& tx, int64_t site_id, const std::vector<std::string>& hosts, int64_t now) {
  for (const auto& host : hosts) {
    auto r = tx.exec(kInsertOrigin, {site_id, host, now});
    if (!r) return failed(r);
  }
  return {};
}

}  // namespace

Result<std::optional<db::Row>> find_owned_site(db::Database& database, int64_t user_id, int64_t site_id) {
  return database.GetRowPrepared(kOwnedSite, {site_id, user_id});
}

Result<db::Rows> list_user_sites(db::Database& database, int64_t user_id) {
  return database.GetAllPrepared(kUserSitesList, {user_id});
}

Result<db::Rows> list_sites_page_rows(db::Database& database, int64_t user_id) {
  return database.GetAllPrepared(kSitesPageRows, {user_id});
}

Result<std::optional<int64_t>> read_max_sites(db::Database& database, int64_t user_id) {
  auto v = database.GetOnePrepared(kMaxSites, {user_id});
  if (!v) return failed(v);
  if (!*v) return std::optional<int64_t>();
  return std::optional<int64_t>(db::toInt(**v));
}

Result<std::vector<std::string>> read_site_origins(db::Database& database, int64_t site_id) {
  auto rows = database.GetAllPrepared(kSiteOrigins, {site_id});
  if (!rows) return failed(rows);
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    std::string host = db::toStr(row["origin_or_host"]);
    if (!host.empty()) out.push_back(std::move(host));
  }
  return out;
}

Result<std::optional<int64_t>> create_site(db::Database& database, const NewSite& site, const SiteForm& form,
                                           const std::vector<std::string>& hosts) {
  std::optional<int64_t> created;
  // The lambda may run more than once, so created is cleared on each attempt; otherwise a retry
  // that stops at the quota would return the id of an attempt that did not commit.
  auto done = db::in_transaction_retrying(database.raw_pool(), [&](db::Tx& tx) -> Result<void> {
    created.reset();
    auto quota = tx.query(kLockUserQuota, {site.user_id});
    if (!quota) return failed(quota);
    // A user without a row gets 0, which means no limit. With max_sites 3 and 3 live sites, 3 >= 3
    // holds, so the attempt returns success without inserting and the caller gets an empty
    // optional.
    int64_t max_sites = quota->empty() ? 0 : db::toInt(quota->front()["max_sites"]);
    if (max_sites > 0) {
      auto count = tx.query(kCountLiveSites, {site.user_id});
      if (!count) return failed(count);
      if (!count->empty() && db::toInt64(count->front()["n"]) >= max_sites) return {};
    }
    auto inserted =
        tx.exec(kInsertSite, {site.user_id, site.site_key, site.site_secret, form.name, form.domain,
                              form.sample_rate, form.heat_sample_rate, form.collect_enabled,
                              form.exclude_bots_default, form.timezone, site.now, site.now});
    if (!inserted) return failed(inserted);
    // The new id becomes the site_id of every origin row inserted next.
    const int64_t id = inserted->last_insert_id;
    if (auto o = insert_origins(tx, id, hosts, site.now); !o) return failed(o);
    // Set only after the origins are in, so a failure before this point leaves created empty.
    created = id;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return created;
}

Result<void> update_site(db::Database& database, int64_t user_id, int64_t site_id, const SiteForm& form,
                         const std::vector<std::string>& hosts, int64_t now) {
  return db::in_transaction_retrying(database.raw_pool(), [&](db::Tx& tx) -> Result<void> {
    auto live = tx.query(kLockOwnedSite, {site_id, user_id});
    if (!live) return failed(live);
    // Covers a deleted site, a missing one and another user's site alike.
    if (live->empty()) return fail("not found");
    auto updated = tx.exec(
        kUpdateSite, {form.name, form.domain, form.sample_rate, form.heat_sample_rate, form.collect_enabled,
                      form.exclude_bots_default, form.timezone, now, site_id, user_id});
    if (!updated) return failed(updated);
    // The hosts are replaced wholesale, so an empty list leaves the site with no origins.
    if (auto d = tx.exec(kDeleteOrigins, {site_id}); !d) return failed(d);
    return insert_origins(tx, site_id, hosts, now);
  });
}

Result<int64_t> soft_delete_site(db::Database& database, int64_t user_id, int64_t site_id, int64_t now) {
  // Returns the rows changed: 1 when the live site was marked, 0 when it is missing, foreign or
  // already deleted.
  return database.UpdatePrepared(kSoftDeleteSite, {now, now, site_id, user_id});
}

}  // namespace zb::sites
