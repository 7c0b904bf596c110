/*
 * Keeps the project root, the directory of the configuration file, in a process-wide string behind
 * a reader-writer lock. resolveProjectRoot derives it from a config path, made absolute against
 * the working directory, and SetProjectRoot stores it; ProjectRoot and under_project_root read it.
 */
#include "core/project_root.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "util/fs.h"
#include "util/strings.h"

namespace zb::core {

namespace {
struct RootState {
  std::shared_mutex mu;
  std::string root;
};
RootState& rs() {
  static RootState s;
  return s;
}
}  // namespace

Result<std::string> resolveProjectRoot(const std::string& config_path) {
  std::string p = util::trim(config_path);
  if (p.empty()) p = "config.json";
  if (!p.starts_with("/")) {
    char buf[4096];
    // getcwd fails when the working directory does not fit the 4096-byte buffer; errno becomes the
    // error code.
    if (!::getcwd(buf, sizeof buf)) return fail(std::string("getwd: ") + std::strerror(errno), errno);
    p = std::string(buf) + "/" + p;
  }
  return util::path_dir(util::clean_path(p));
}

void SetProjectRoot(const std::string& root) {
  std::unique_lock lock(rs().mu);
  rs().root = root;
}

std::string ProjectRoot() {
  std::shared_lock lock(rs().mu);
  return rs().root;
}

std::string under_project_root(const std::string& rel) {
  std::string root = ProjectRoot();
  return root.empty() ? rel : root + "/" + rel;
}

}  // namespace zb::core
