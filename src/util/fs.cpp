/*
 * Reads and writes whole files through POSIX calls, answers stat questions, and cleans slash paths
 * as plain strings. Each failing call becomes an Error from errno_error carrying the operation,
 * the path and errno. write_all serves both writers: write_file_atomic adds an exclusively created
 * temporary name, fsync, rename and a directory fsync, while write_file truncates the target in
 * place.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/crypto.h"

namespace zb::util {

namespace fs = std::filesystem;

namespace {

// The message reads "<op> <path>: <strerror text>", and err is kept as the error code.
Error errno_error(std::string_view op, const fs::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + std::strerror(err), err);
}

// write may take fewer bytes than offered, so the loop drops what was written and sends the rest;
// EINTR retries, and empty data succeeds without any write call.
Result<void> write_all(int fd, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("write", p, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("open", p, errno));
  std::string out;
  struct stat st {};
  // If fstat fails, st stays zeroed, so the directory check and the reserve are skipped and
  // reading goes on.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(errno_error("read", p, EISDIR));
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error("read", p, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file_atomic(const fs::path& p, std::string_view data, unsigned mode, bool keep_narrower) {
  struct stat st {};
  // A failed stat, such as for a missing file, keeps mode. Example: mode 0644 and existing 0600
  // give 0600 & ~0644 == 0, so 0600 is kept; existing 0664 has a group write bit that 0644 lacks,
  // so 0644 is used.
  if (keep_narrower && ::stat(p.c_str(), &st) == 0) {
    unsigned existing = st.st_mode & 07777;
    if ((existing & ~mode) == 0) mode = existing;  // the existing mode grants nothing more
  }
  // A name of this write alone: another writer of the same file, in this process or another,
  // never opens, truncates or renames it.
  fs::path tmp;
  int fd = -1;
  // A suffix collision (EEXIST) retries with a fresh suffix, four tries in all; any other open
  // error, or a fourth collision, returns at once.
  for (int attempt = 1; fd < 0; ++attempt) {
    auto suffix = random_hex(8);
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    tmp = p;
    tmp += ".tmp." + *suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 4)) return std::unexpected(errno_error("open", tmp, errno));
  }
  ::fchmod(fd, mode);  // the umask may have narrowed it
  auto w = write_all(fd, data, tmp);
  // Each step runs only while w is still a success, except close, which always runs; the first
  // error is the one returned.
  if (w && ::fsync(fd) != 0) w = std::unexpected(errno_error("sync", tmp, errno));
  if (::close(fd) != 0 && w) w = std::unexpected(errno_error("close", tmp, errno));
  if (w && ::rename(tmp.c_str(), p.c_str()) != 0) w = std::unexpected(errno_error("rename", p, errno));
  // The temporary file is removed after any failure, a failed rename included.
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  // The directory fsync makes the rename itself durable; a bare name has an empty parent, hence
  // ".". Failure to open or sync the directory is not reported.
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> write_file(const fs::path& p, std::string_view data, unsigned mode) {
  // O_TRUNC empties an existing file before writing, so a failed write leaves it partial; mode
  // only applies when the file is created.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_error("open", p, errno));
  auto w = write_all(fd, data, p);
  if (::close(fd) != 0 && w) w = std::unexpected(errno_error("close", p, errno));
  return w;
}

bool is_regular_file(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, and any stat failure, permission errors included, reads as false.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<int64_t> mtime_unix(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// Example: "a/../../b" pops "a", keeps the second ".." because nothing is left to pop, giving
// "../b"; "/../a" drops the ".." at the root, giving "/a".
std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Only an unrooted path with no segments left ends here, such as "./" or "a/..".
  if (out.empty()) return ".";
  return out;
}

// Scans backwards and stops at a slash: "a.tar.gz" gives ".gz", "d.x/f" gives "", ".bashrc" gives
// ".bashrc".
std::string path_ext(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return "";
}

std::string path_base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Keeps everything through the last slash and cleans it: "a/b/c" gives "a/b", "/x" gives "/",
// "a/b/" gives "a/b".
std::string path_dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return clean_path(p.substr(0, slash + 1));
}

}  // namespace zb::util
