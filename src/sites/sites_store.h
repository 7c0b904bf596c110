#pragma once
// All SQL of zb_sites and zb_site_origins as the user panel uses them. A site is live while its
// deleted_at is NULL or 0; every read here but the raw row by id tests that.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db_handle.h"
#include "db/database.h"
#include "util/error.h"

namespace zb::sites {

// The values of one add or edit, already read and normalised.
struct SiteForm {
  std::string name;
  std::string domain;   // normalised host, may be empty
  std::string origins;  // the raw host lines
  double sample_rate = 1;
  double heat_sample_rate = 0.2;
  int64_t collect_enabled = 0;
  int64_t exclude_bots_default = 0;
  std::string timezone;
};

// What a create needs besides the form.
struct NewSite {
  int64_t user_id = 0;
  std::string site_key;
  std::string site_secret;
  int64_t now = 0;
};

// Every column of the user's live site with that id.
Result<std::optional<db::Row>> find_owned_site(db::Database& db, int64_t user_id, int64_t site_id);
// id, name, site_key, exclude_bots_default, heat_sample_rate of the user's live sites, newest
// first.
Result<db::Rows> list_user_sites(db::Database& db, int64_t user_id);
// The columns of the sites page, newest first.
Result<db::Rows> list_sites_page_rows(db::Database& db, int64_t user_id);
// The user's max_sites; nothing when the user has no row.
Result<std::optional<int64_t>> read_max_sites(db::Database& db, int64_t user_id);
// The site's non-empty hosts in list order.
Result<std::vector<std::string>> read_site_origins(db::Database& db, int64_t site_id);

// One transaction: locks the user's row, counts the live sites against max_sites (0 or less: no
// limit), inserts the site and its hosts. Nothing when the quota is reached; else the new id.
Result<std::optional<int64_t>> create_site(db::Database& db, const NewSite& site, const SiteForm& form,
                                           const std::vector<std::string>& hosts);
// One transaction: the row's settings and a rewrite of its hosts. Fails with "not found" when
// the user's live site is gone.
Result<void> update_site(db::Database& db, int64_t user_id, int64_t site_id, const SiteForm& form,
                         const std::vector<std::string>& hosts, int64_t now);
// deleted_at = updated_at = now, status 0 on the user's live site; rows changed.
Result<int64_t> soft_delete_site(db::Database& db, int64_t user_id, int64_t site_id, int64_t now);

}  // namespace zb::sites
