/*
 * Runs the prepared statements for start-up seeding: a probe for whether a group with a given gid
 * exists, and an insert of a new active group.
 */
#include "accounts/groups_store.h"

namespace zb::accounts {

namespace {

constexpr std::string_view kGroupExists = R"sql(
SELECT 1 FROM zb_groups WHERE gid = ? LIMIT 1
)sql";

constexpr std::string_view kInsertGroup = R"sql(
INSERT INTO zb_groups (gid, group_type, group_name, default_max_sites, default_max_events_month, status,
                       created_at, updated_at)
VALUES (?, ?, ?, ?, ?, 1, ?, ?)
)sql";

}  // namespace

Result<bool> group_exists(db::Database& d, int gid) {
  auto v = d.GetOnePrepared(kGroupExists, {gid});
  if (!v) return std::unexpected(v.error());
  // True when the probe returned any row. The row's content is never read.
  return v->has_value();
}

Result<void> insert_group(db::Database& d, const GroupRow& g, int64_t now) {
  // now is bound twice, for created_at and updated_at.
  auto id = d.InsertPrepared(kInsertGroup, {g.gid, g.group_type, g.group_name, g.default_max_sites,
                                            g.default_max_events_month, now, now});
  // The inserted row's id is discarded; only a failure is passed on.
  if (!id) return std::unexpected(id.error());
  return {};
}

}  // namespace zb::accounts
