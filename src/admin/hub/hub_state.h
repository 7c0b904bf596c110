#pragma once
// The hub client's state, in small files under cache/ of the project root (nothing lives in the
// database):
//   cache/version_dismiss.json              versionDismissState, two-space indented JSON
//   cache/install_ping.json                 installPingState, two-space indented JSON
//   cache/install_ping_version_body.json    the last version reply of status 200, at most its
//                                           first kMaxCachedVersionBody bytes
// The cache directory is made when missing (0755). Each file is written whole to a temporary
// file of a name no other writer uses at the same time (mode 0644) and moved over its name, so a
// reader sees the old file or the new one. A missing or undecodable state file reads as all
// fields empty or 0. Callers ignore read and write errors (a failed write leaves the old file).
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb::admin::hub {

inline constexpr size_t kMaxCachedVersionBody = 65536;

struct versionDismissState {
  std::string dismissed_version;  // the version the administrator chose to skip
  int64_t close_until = 0;        // Unix seconds; the prompt stays hidden until then
  int64_t updated_at = 0;         // Unix seconds of the last write
};

struct installPingState {
  int64_t last_ok_unix = 0;    // last version check the hub answered with 200
  int64_t last_fail_unix = 0;  // always written as 0
  int64_t fail_count = 0;      // always written as 0
  std::string product;         // left out of the file when empty
  std::string version;         // left out of the file when empty
};

std::string version_dismiss_path();
std::string install_ping_path();
std::string version_body_path();

versionDismissState loadVersionDismissState();
Result<void> saveVersionDismissState(const versionDismissState& s);

// Records a version check answered with 200 at now (product code and build version), replacing
// the previous record; under the install-ping mutex.
void MarkInstallPingSuccess(std::time_t now = std::time(nullptr));
// Whether the last successful check falls on now's calendar date in local time.
bool InstallPingDoneToday(std::time_t now = std::time(nullptr));
// The caller holds the install-ping mutex (install_ping_mutex()).
installPingState loadInstallPingStateLocked();
Result<void> saveInstallPingStateLocked(const installPingState& s);
std::mutex& install_ping_mutex();

// Stores the first kMaxCachedVersionBody bytes of a non-empty body; an empty body stores nothing.
void CacheVersionCheckBody(std::string_view body);
// The cached reply; empty when the file is missing, unreadable or empty.
std::string LoadCachedVersionCheckBody();

// Writes a file of the cache directory through a unique temporary file and a rename.
Result<void> write_cache_file(const std::string& path, std::string_view data);

}  // namespace zb::admin::hub
