#pragma once
// The statements of the start-up seeding on zb_groups.
#include <cstdint>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace zb::accounts {

struct GroupRow {
  int gid = 0;
  int group_type = 0;
  std::string group_name;
  int64_t default_max_sites = 0;
  int64_t default_max_events_month = 0;
};

Result<bool> group_exists(db::Database& d, int gid);
// Inserts the group with status 1 and created_at = updated_at = now.
Result<void> insert_group(db::Database& d, const GroupRow& g, int64_t now);

}  // namespace zb::accounts
