/*
 * Seeds the groups and the administrator account at start-up. EnsureDefaultAdmin reads the clock
 * once and passes that time to every insert and update. It first seeds the four groups. It then
 * looks up the account named by core::AdminUsername(): an existing account is moved to group 1
 * unless it is already there, and a missing one is created only when the configuration holds a
 * non-blank initial password. Each database failure is logged through warn, and that step is
 * skipped.
 */
#include "accounts/seed.h"

#include <ctime>

#include "accounts/groups_store.h"
#include "accounts/password.h"
#include "accounts/users_store.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::accounts {

namespace {

// The first field is the gid that seed_groups checks with group_exists; rows are inserted in this
// order.
const GroupRow kGroups[] = {
    {0, 0, "Guest", 0, 0},
    {1, 1, "Administrator", 50, 5000000},
    {4, 0, "Member", 3, 100000},
    {8, 0, "ProMember", 20, 1000000},
};

void warn(const char* what, const Error& e) {
  util::logf("warn: seed %s: %v", what, e.message);
}

void seed_groups(db::Database& d, int64_t now) {
  for (const auto& g : kGroups) {
    auto exists = group_exists(d, g.gid);
    // A failed existence check skips this group instead of inserting, and the loop moves on to the
    // next row.
    if (!exists) {
      warn("groups", exists.error());
      continue;
    }
    if (*exists) continue;
    if (auto r = insert_group(d, g, now); !r) warn("groups", r.error());
  }
}

void create_administrator(db::Database& d, const core::Config* cfg, const std::string& name, int64_t now) {
  std::string password = cfg ? cfg->admin.initial_password : "";
  // No configuration or a blank password creates nothing. The trim is only for this test: the
  // untrimmed password is what gets hashed.
  if (util::trim_view(password).empty()) return;
  auto hash = hash_password(password);
  if (!hash) return warn("administrator", hash.error());
  // Configured quotas below 1 fall back to 50 sites and 5,000,000 events a month, the
  // Administrator row's values in kGroups.
  int64_t sites = cfg->quota.default_max_sites >= 1 ? cfg->quota.default_max_sites : 50;
  int64_t events = cfg->quota.default_max_events_month >= 1 ? cfg->quota.default_max_events_month : 5000000;
  // The e-mail is the name plus "@localhost", so "admin" gets "admin@localhost"; gid 1 and status
  // 1.
  NewUser u{name, name + "@localhost", *hash, 1, 1, sites, events, now};
  if (auto id = insert_user(d, u); !id) warn("administrator", id.error());
}

}  // namespace

void EnsureDefaultAdmin() {
  auto d = core::GetDB();
  if (!d) return;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  seed_groups(*d, now);

  const std::string name = core::AdminUsername();
  auto existing = find_user_by_name(*d, name);
  // A failed lookup ends seeding here, so a read error never goes on to create the account.
  if (!existing) return warn("administrator", existing.error());
  if (*existing) {
    if ((*existing)->gid == 1) return;
    if (auto r = set_user_group(*d, (*existing)->id, 1, now); !r) warn("administrator", r.error());
    return;
  }
  core::ConfigPtr cfg = core::GetConfig();
  create_administrator(*d, cfg.get(), name, now);
}

}  // namespace zb::accounts
