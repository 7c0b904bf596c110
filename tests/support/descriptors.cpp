/*
 * Lists the process's descriptors through Linux's /proc/self/fd. The directory iterator's own
 * descriptor is open while the listing runs, so it may appear in the results.
 */
#include "support/descriptors.h"

#include <string>

namespace zb::test {

namespace fs = std::filesystem;

std::set<int> open_descriptors() {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    out.insert(std::stoi(e.path().filename().string()));
  return out;
}

int descriptors_on(const fs::path& file) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A failed readlink gives an empty path, which never matches. The match is exact, so file must
    // be spelled the way the link reads.
    if (fs::read_symlink(e.path(), ec) == file) ++n;
  }
  return n;
}

}  // namespace zb::test
