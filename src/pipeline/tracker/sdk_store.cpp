/*
 * Reads and updates zb_sites for the script delivery. It looks up a site by its key, skipping
 * deleted ones, and conditionally stamps sdk_last_seen_at.
 */
#include "pipeline/tracker/sdk_store.h"

#include "db/convert.h"

namespace zb::pipeline {

namespace {

constexpr std::string_view kFindLoaderSite = R"sql(
SELECT id, site_key, collect_enabled, status, domain
FROM zb_sites
WHERE site_key = ? AND (deleted_at IS NULL OR deleted_at = 0)
LIMIT 1
)sql";

constexpr std::string_view kStampSDKSeen = R"sql(
UPDATE zb_sites
SET sdk_last_seen_at = ?
WHERE id = ? AND status = 1 AND (deleted_at IS NULL OR deleted_at = 0)
  AND (sdk_last_seen_at IS NULL OR sdk_last_seen_at = 0 OR sdk_last_seen_at < ?)
)sql";

}  // namespace

Result<std::optional<LoaderSite>> find_loader_site(db::Database& database, std::string_view site_key) {
  auto row = database.GetRowPrepared(kFindLoaderSite, {site_key});
  if (!row) return std::unexpected(row.error());
  // No matching row gives an empty optional rather than an error.
  if (!*row) return std::optional<LoaderSite>();
  const db::Row& r = **row;
  return LoaderSite{db::toInt(r["id"]), db::toStr(r["site_key"]), db::toInt(r["collect_enabled"]),
                    db::toInt(r["status"]), db::toStr(r["domain"])};
}

Result<int64_t> stamp_sdk_seen(db::Database& database, int64_t site_id, int64_t now, int64_t interval) {
  // The third argument is a cutoff. With now 1000 and interval 300, a stamp below 700, or a stamp
  // of 0 or NULL, is replaced. This allows at most one write per interval for each site, and the
  // result is the number of rows changed.
  return database.UpdatePrepared(kStampSDKSeen, {now, site_id, now - interval});
}

}  // namespace zb::pipeline
