#pragma once
// The console's statements on zb_sites: the live-site count and the site list.
#include <cstdint>

#include "db/database.h"
#include "util/error.h"

namespace zb::admin {

// Sites whose deleted_at is NULL or 0.
Result<int64_t> count_live_sites(db::Database& d);
// The 200 newest live sites, highest id first: id, name, domain, site_key, collect_enabled,
// status, created_at, the owner's username as owner_name ("" without an owner row), user_id.
Result<db::Rows> list_console_sites(db::Database& d);

}  // namespace zb::admin
