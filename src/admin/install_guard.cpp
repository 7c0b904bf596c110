// What keeps the install API from taking over an installed database: import and finish run one at
// a time, and refuse while the database holds an administrator this process did not create.
#include <algorithm>
#include <set>

#include "admin/install_detail.h"
#include "core/admins_store.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/install_lock.h"

namespace zb::admin {

namespace {

constexpr int kErrNoSuchTable = 1146;

struct InstallSteps {
  std::mutex mu;
  std::set<int64_t> created_ids;        // guarded by mu
  std::set<std::string> created_names;  // guarded by mu
};

InstallSteps& steps() {
  static InstallSteps s;
  return s;
}

template <class List, class Set>
bool any_outside(const List& items, const Set& known) {
  return std::ranges::any_of(items, [&known](const auto& v) { return !known.contains(v); });
}

}  // namespace

std::unique_lock<std::mutex> lock_install_steps() {
  return std::unique_lock(steps().mu);
}

Result<bool> foreign_administrator_exists(db::Database& d) {
  auto ids = core::administrator_user_ids(d);
  if (ids) return any_outside(*ids, steps().created_ids);
  if (ids.error().code != kErrNoSuchTable) return fail_wrap("administrator check", ids.error());
  auto names = core::legacy_administrator_names(d);
  if (names) return any_outside(*names, steps().created_names);
  if (names.error().code == kErrNoSuchTable) return false;
  return fail_wrap("administrator check", names.error());
}

void remember_created_administrator(int64_t user_id, const std::string& username) {
  steps().created_ids.insert(user_id);
  steps().created_names.insert(username);
}

Result<std::shared_ptr<db::Database>> open_install_database() {
  if (auto d = core::GetDB()) return d;
  core::ConfigPtr cfg = core::GetConfig();
  return core::InitDB(cfg.get());
}

}  // namespace zb::admin
