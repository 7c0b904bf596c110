#pragma once
// The install marker that tells a fresh server from an installed one.
#include <string>

#include "util/error.h"

namespace zb::core {

std::string install_lock_path();
bool IsInstalled();
Result<void> writeInstallLock();
// Writes the marker when the database already holds an administrator (an installation whose
// marker was lost).
void EnsureInstallLockForExisting();
bool NeedsPostInstallRestart();
std::string InstallLangFolder(const std::string& tag);

}  // namespace zb::core
