#pragma once
// The install marker that tells a fresh server from an installed one.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace zb::core {

std::string install_lock_path();
bool IsInstalled();
Result<void> writeInstallLock();
// Writes the marker when the database already holds an administrator (an installation whose
// marker was lost).
void EnsureInstallLockForExisting();
bool NeedsPostInstallRestart();
// The ids of the users of group 1 as the install check counts them (a NULL group is none); the
// query's error as it comes (1146 when the users table is missing).
Result<std::vector<int64_t>> administrator_user_ids(db::Database& d);
std::string InstallLangFolder(const std::string& tag);

}  // namespace zb::core
