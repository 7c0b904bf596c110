/*
 * Runs the console's two read statements on zb_sites, both counting a site as live when deleted_at
 * is NULL or 0. The count is 0 when the query yields no value.
 */
#include "admin/sites_store.h"

#include "db/convert.h"

namespace zb::admin {

namespace {

constexpr std::string_view kCountLiveSites = R"sql(
SELECT COUNT(*) FROM zb_sites WHERE deleted_at IS NULL OR deleted_at = 0
)sql";

constexpr std::string_view kListConsoleSites = R"sql(
SELECT s.id, s.name, s.domain, s.site_key, s.collect_enabled, s.status, s.created_at,
       COALESCE(u.username, '') AS owner_name, s.user_id
FROM zb_sites s
LEFT JOIN zb_users u ON u.id = s.user_id
WHERE s.deleted_at IS NULL OR s.deleted_at = 0
ORDER BY s.id DESC
LIMIT 200
)sql";

}  // namespace

Result<int64_t> count_live_sites(db::Database& d) {
  auto v = d.GetOnePrepared(kCountLiveSites);
  if (!v) return std::unexpected(v.error());
  return *v ? db::toInt64(**v) : 0;
}

Result<db::Rows> list_console_sites(db::Database& d) {
  return d.GetAllPrepared(kListConsoleSites);
}

}  // namespace zb::admin
