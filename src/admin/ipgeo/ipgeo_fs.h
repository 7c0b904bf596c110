#pragma once
// File steps the IP-geolocation update shares.
#include <string>

#include "util/error.h"

namespace zb::admin::ipgeo {

// The working directory, or an error.
Result<std::string> working_directory();
// mkdir -p with mode 0755 for the directories it creates.
Result<void> make_dirs(const std::string& path);
// Opens path for writing (created with mode 0666 before the umask, emptied); the descriptor.
Result<int> create_truncated(const std::string& path);
// Writes all bytes to a descriptor.
Result<void> write_all(int fd, const char* data, size_t n, const std::string& path);
// Removes a file, ignoring a missing one.
void remove_file(const std::string& path);

}  // namespace zb::admin::ipgeo
