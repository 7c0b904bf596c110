#pragma once
// What the script delivery reads and writes of zb_sites: the live site behind a loader's key and
// the stamp of when its tracking was last seen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "util/error.h"

namespace zb::pipeline {

struct LoaderSite {
  int64_t id = 0;
  std::string site_key;
  int64_t collect_enabled = 0;
  int64_t status = 0;
  std::string domain;
};

// The site with that key whose deleted_at is NULL or 0; nothing when there is none.
Result<std::optional<LoaderSite>> find_loader_site(db::Database& db, std::string_view site_key);
// sdk_last_seen_at = now on the live site (status 1, not deleted) when its stamp is 0 or older
// than now - interval; the number of rows changed.
Result<int64_t> stamp_sdk_seen(db::Database& db, int64_t site_id, int64_t now, int64_t interval);

}  // namespace zb::pipeline
