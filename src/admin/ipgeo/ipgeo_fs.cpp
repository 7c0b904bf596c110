/*
 * POSIX file steps for the IP-geolocation update: reading the working directory, creating nested
 * directories, opening an emptied file for writing, writing a buffer fully, and unlinking. Each
 * error carries the operation, the path and strerror's text, with errno as its code.
 * create_truncated hands its open descriptor to the caller, which must close it.
 */
#include "admin/ipgeo/ipgeo_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zb::admin::ipgeo {

namespace {

std::unexpected<Error> errno_error(const std::string& op, const std::string& path, int err) {
  return fail(op + " " + path + ": " + std::strerror(err), err);
}

}  // namespace

Result<std::string> working_directory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return fail("getwd: " + ec.message(), ec.value());
  return p.string();
}

Result<void> make_dirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  // Walks each "/" prefix of the path: for "a/b/c" it makes "a", then "a/b", then "a/b/c". A
  // leading "/" gives an empty prefix, which is skipped.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    // EEXIST is accepted even when the existing entry is not a directory. The stat afterwards
    // rejects such an entry at the final path with ENOTDIR.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno_error("mkdir", partial, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return errno_error("mkdir", path, ENOTDIR);
  return {};
}

Result<int> create_truncated(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error("open", path, errno);
  return fd;
}

Result<void> write_all(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // A write interrupted by a signal is retried. A short write advances the pointer and loops
      // for the rest.
      if (errno == EINTR) continue;
      return errno_error("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The unlink result is not checked, so a missing file or any other failure passes silently.
void remove_file(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace zb::admin::ipgeo
