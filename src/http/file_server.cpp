/*
 * Answers requests with the bytes of a file on disk. The three entry points all end in
 * serve_open_file. serve_file opens a path as given, while serve_file_beneath and the file_server
 * handler open below a folder through open_beneath, which keeps resolution inside that folder.
 * serve_open_file sets Last-Modified, ETag and Content-Type, may swap the file for a coded copy,
 * evaluates the preconditions in a fixed order, and hands the chosen byte span to the response as
 * a file body. file_server keeps a ServedDir across requests, made of a per-thread directory
 * descriptor cache and an OpenFileCache of handles.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "http/content_coding.h"
#include "http/http_date.h"
#include "http/mime.h"
#include "http/open_file_cache.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::http {

namespace {

// Outcome of one precondition: None when the header is absent or unusable, True when it passes,
// False when it fails.
enum class Cond { None, True, False };

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entity tag at the front of s ("W/\"x\"" or "\"x\""); "" when there is none.
std::string_view scan_etag(std::string_view s, std::string_view& remain) {
  s = trim_ows(s);
  remain = {};
  size_t start = s.starts_with("W/") ? 2 : 0;
  // A tag needs its two quotes after the optional W/, so "W/" alone or a bare word yields "" and
  // remain stays empty.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      remain = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Only 0x21, 0x23 to 0x7e and bytes from 0x80 may appear inside the quotes, so a space,
    // control byte or DEL ends the scan with no tag.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// A strong comparison: the tags must be byte-equal and not weak, so W/"x" never matches, not even
// itself.
bool etag_strong_match(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// A weak comparison ignores W/ on either side, so W/"x" matches "x".
bool etag_weak_match(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; match(tag) says whether one matches. "*" matches anything.
template <class Match>
bool etag_list_matches(std::string_view list, Match match) {
  // Empty elements from repeated commas are skipped. A malformed element stops the walk with
  // false, even when a later element would match.
  while (true) {
    list = trim_ows(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view remain;
    std::string_view tag = scan_etag(list, remain);
    if (tag.empty()) return false;
    if (match(tag)) return true;
    list = remain;
  }
}

bool is_get_or_head(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Passes only when a listed tag matches strongly. When the header is absent, the caller falls back
// to If-Unmodified-Since.
Cond check_if_match(const Request& r, std::string_view etag) {
  const std::string& im = r.headers.get("If-Match");
  if (im.empty()) return Cond::None;
  return etag_list_matches(im, [&](std::string_view t) { return etag_strong_match(t, etag); }) ? Cond::True
                                                                                               : Cond::False;
}

// Fails (False) when any listed tag matches weakly or the list is "*"; the caller turns that into
// 304 or 412.
Cond check_if_none_match(const Request& r, std::string_view etag) {
  const std::string& inm = r.headers.get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return etag_list_matches(inm, [&](std::string_view t) { return etag_weak_match(t, etag); }) ? Cond::False
                                                                                              : Cond::True;
}

// A non-positive mtime or an unparsable date counts as no header. The check passes when the file
// is not newer than the date, to the second.
Cond check_if_unmodified_since(const Request& r, int64_t mtime) {
  const std::string& ius = r.headers.get("If-Unmodified-Since");
  if (ius.empty() || mtime <= 0) return Cond::None;
  auto t = parse_http_date(ius);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

// False means not modified: mtime is at or before the given date.
Cond check_if_modified_since(const Request& r, int64_t mtime) {
  if (!is_get_or_head(r)) return Cond::None;
  const std::string& ims = r.headers.get("If-Modified-Since");
  if (ims.empty() || mtime <= 0) return Cond::None;
  auto t = parse_http_date(ims);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::False : Cond::True;
}

// If-Range holds a tag or a date. A tag must match strongly and a date must equal mtime exactly;
// anything else, including any date when mtime is unknown, makes the range be ignored.
Cond check_if_range(const Request& r, std::string_view etag, int64_t mtime) {
  if (!is_get_or_head(r)) return Cond::None;
  const std::string& ir = r.headers.get("If-Range");
  if (ir.empty()) return Cond::None;
  std::string_view remain;
  std::string_view tag = scan_etag(ir, remain);
  if (!tag.empty()) return etag_strong_match(tag, etag) ? Cond::True : Cond::False;
  if (mtime <= 0) return Cond::False;
  auto t = parse_http_date(ir);
  return t && *t == mtime ? Cond::True : Cond::False;
}

// The body and the headers describing it go. Last-Modified is dropped only when an ETag already
// names the version, and other headers, such as those the hook set, stay.
void write_not_modified(Response& w) {
  w.headers.del("Content-Type");
  w.headers.del("Content-Length");
  w.headers.del("Content-Encoding");
  if (!w.headers.get("ETag").empty()) w.headers.del("Last-Modified");
  w.status = 304;
  w.body.clear();
  w.clear_file_body();
}

// Every range kept by parse_range starts below the size and has a length of at least 1.
struct ByteRange {
  uint64_t start, length;
};

enum class RangeError { None, Invalid, NoOverlap };

// Parses "bytes=a-b, c-, -n" against the size.
RangeError parse_range(std::string_view s, uint64_t size, std::vector<ByteRange>& out) {
  // The unit must be exactly "bytes=" at the start; "Bytes=" or a leading space is Invalid.
  if (!s.starts_with("bytes=")) return RangeError::Invalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trim_ows(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      // One malformed item fails the whole header.
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view a = trim_ows(ra.substr(0, dash)), b = trim_ows(ra.substr(dash + 1));
      if (a.empty()) {
        // Suffix range: the last n bytes.
        if (b.empty() || b.front() == '-') return RangeError::Invalid;
        auto n = util::parse_uint64(b);
        // A leading '+' is refused here and below, whatever parse_uint64 accepts.
        if (!n || b.front() == '+') return RangeError::Invalid;
        // Example against 100 bytes: "-10" gives start 90 and length 10, and "-500" is cut to the
        // whole file (start 0, length 100).
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          uint64_t len = std::min<uint64_t>(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto first = util::parse_uint64(a);
        if (!first || a.front() == '+') return RangeError::Invalid;
        // A start at or past the end cannot be served: "bytes=200-" against 100 bytes only sets
        // no_overlap.
        if (*first >= size) {
          no_overlap = true;
        } else if (b.empty()) {
          out.push_back({*first, size - *first});
        } else {
          auto last = util::parse_uint64(b);
          if (!last || b.front() == '+' || *first > *last) return RangeError::Invalid;
          // An end past the file is clamped: "bytes=0-99" against 50 bytes gives start 0 and
          // length 50.
          if (*last >= size) *last = size - 1;
          out.push_back({*first, *last - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // NoOverlap needs at least one unsatisfiable item; "bytes=" or "bytes=," holds none and is
  // Invalid.
  if (out.empty()) return no_overlap ? RangeError::NoOverlap : RangeError::Invalid;
  return RangeError::None;
}

// Digits come out low first into buf, which holds the 16 that a 64-bit value can need, and are
// then copied in reverse. 0 gives "0".
void append_hex(std::string& out, uint64_t v) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) out.push_back(buf[--n]);
}

// "<modification time in ns, hex>-<size, hex>", quoted.
std::string make_etag(const struct stat& st) {
  // Example: mtime 1 s with 0 ns and size 255 give "\"3b9aca00-ff\"".
  uint64_t ns =
      static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  std::string out;
  out.reserve(32);
  out.push_back('"');
  append_hex(out, ns);
  out.push_back('-');
  append_hex(out, static_cast<uint64_t>(st.st_size));
  out.push_back('"');
  return out;
}

// EXDEV is what open_beneath reports for a path leading out of the root, so such a path answers
// 404 like a missing one.
void open_error(Response& w, int err) {
  if (err == EACCES || err == EPERM)
    error(w, "403 Forbidden", 403);
  else if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV || err == ENAMETOOLONG ||
           err == EISDIR)
    error(w, "404 page not found", 404);
  else
    error(w, "500 Internal Server Error", 500);
}

// The scan stops at the last slash: "a.tar.gz" gives ".gz", and "/v1.2/README" gives "".
std::string_view extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

// Whether the absolute path holds "//", "." or ".." segments or a trailing slash.
bool needs_cleaning(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') return true;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // Tested after every slash: "/a//b", "/a/./b" and "/a/.." need cleaning, and "/a/.hidden" does
    // not.
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." ||
        rest.starts_with("../"))
      return true;
  }
  return false;
}

// Adds a token to the Vary header unless it is there already.
void add_vary(Response& w, std::string_view token) {
  // Tokens already present are compared case-insensitively after trimming.
  const std::string& have = w.headers.get("Vary");
  for (const std::string& t : util::split(have, ",")) {
    if (util::iequals(trim_ows(t), token)) return;
  }
  w.headers.set("Vary", have.empty() ? std::string(token) : have + ", " + std::string(token));
}

// Serves an open file; name gives the extension for the content type. Text of a size worth it
// goes out compressed when the request takes br or gzip: its coded form is the representation
// (its own ETag, its length, ranges over its bytes), and every reply says Vary: Accept-Encoding.
// st is the file's status, taken once it was open.
void serve_open_file(const Request& r, Response& w, std::shared_ptr<const FileHandle> file,
                     const struct stat& st, std::string_view name, const FileHook* on_file = nullptr) {
  // Directories, devices and pipes answer 404 before any header is set.
  if (!S_ISREG(st.st_mode)) return error(w, "404 page not found", 404);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = st.st_mtim.tv_sec;
  // The hook runs first, so an ETag or Content-Type it sets is kept. A Last-Modified it sets is
  // overwritten when mtime is positive.
  if (on_file != nullptr && *on_file) (*on_file)(r, w, name, mtime);

  if (mtime > 0) w.headers.set("Last-Modified", http_date(mtime));
  if (!w.headers.has("ETag")) w.headers.set("ETag", make_etag(st));
  // A copy, because the ETag header is replaced by the coded tag below.
  std::string etag = w.headers.get("ETag");

  if (!w.headers.has("Content-Type")) {
    std::string_view type = mime_type_view(extension(name));
    if (!type.empty()) {
      w.headers.set("Content-Type", std::string(type));
    } else {
      // The type is sniffed from at most 512 bytes read at offset 0, and pread leaves the file
      // position alone. A failed read sniffs an empty buffer.
      char buf[512];
      ssize_t n = ::pread(file->fd(), buf, sizeof buf, 0);
      w.headers.set("Content-Type",
                    sniff_content_type(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    }
  }
  // Vary is added whenever the file qualifies, even when the request takes no coding, so plain and
  // coded replies are told apart.
  if (compressible_type(w.headers.get("Content-Type")) && size >= kMinCodedFileBytes &&
      size <= kMaxCodedFileBytes) {
    add_vary(w, "Accept-Encoding");
    const Coding coding = choose_coding(r.headers.get("Accept-Encoding"));
    // When a coded copy exists, the preconditions, ranges and body below all work on the coded
    // bytes and the coded ETag.
    if (auto coded = coded_file(file->fd(), st, coding)) {
      file = std::move(coded->file);
      size = coded->size;
      etag = coded_etag(etag, coding);
      w.headers.set("ETag", etag);
      w.headers.set("Content-Encoding", std::string(coding_name(coding)));
    }
  }

  // If-Unmodified-Since is read only when If-Match is absent.
  Cond c = check_if_match(r, etag);
  if (c == Cond::None) c = check_if_unmodified_since(r, mtime);
  if (c == Cond::False) {
    w.status = 412;
    w.body.clear();
    return;
  }
  // If-Modified-Since is read only when If-None-Match is absent.
  switch (check_if_none_match(r, etag)) {
    case Cond::False:
      if (is_get_or_head(r)) return write_not_modified(w);
      w.status = 412;
      w.body.clear();
      return;
    case Cond::None:
      if (check_if_modified_since(r, mtime) == Cond::False) return write_not_modified(w);
      break;
    case Cond::True:
      break;
  }
  std::string_view range = r.headers.get("Range");
  // A failed If-Range drops the range, so the whole representation goes out with 200.
  if (!range.empty() && check_if_range(r, etag, mtime) == Cond::False) range = {};

  uint64_t offset = 0, length = size;
  int status = 200;
  if (!range.empty()) {
    std::vector<ByteRange> ranges;
    switch (parse_range(range, size, ranges)) {
      case RangeError::NoOverlap:
        w.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return error(w, "invalid range: failed to overlap", 416);
      case RangeError::Invalid:
        return error(w, "invalid range", 416);
      case RangeError::None:
        break;
    }
    // Several ranges are answered with the whole file.
    if (ranges.size() == 1) {
      offset = ranges[0].start;
      length = ranges[0].length;
      status = 206;
      // Example against 100 bytes: "bytes=10-19" gives offset 10, length 10 and "bytes 10-19/100".
      w.headers.set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                         std::to_string(offset + length - 1) + "/" + std::to_string(size));
    }
  }
  w.headers.set("Accept-Ranges", "bytes");
  w.status = status;
  w.set_file_body(std::move(file), offset, length);
}

// Splits on both '/' and '\\'. The loop runs up to i == size, so the segment after the last
// separator is tested too.
bool has_dotdot_segment(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Set the first time openat2 reports ENOSYS; from then on every call goes straight to the realpath
// path.
std::atomic<bool> g_openat2_missing{false};
// Starts at 1 because id 0 marks an empty slot in RootDir's per-thread cache.
std::atomic<uint64_t> g_next_root_id{1};

// A coarse monotonic clock: only the change of second matters, and wall-clock changes do not move
// it.
int64_t coarse_seconds() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec;
}

// A served directory. Its descriptor is cached per thread and opened again every second, so a
// directory that is replaced (an upgrade renaming folders) is picked up quickly.
class RootDir {
 public:
  explicit RootDir(std::string path) : path_(std::move(path)), id_(g_next_root_id.fetch_add(1)) {}
  const std::string& path() const { return path_; }

  // The directory's descriptor, or -1 with err set.
  int fd(int& err) const {
    // One cached descriptor: the RootDir id it belongs to, the second it was opened in, and the
    // descriptor or -1.
    struct Entry {
      uint64_t id = 0;
      int64_t opened = 0;
      int fd = -1;
    };
    // Eight slots per thread. A ninth directory in one thread takes the next slot in turn and
    // closes that slot's descriptor. The destructor closes what is left when the thread ends.
    struct Cache {
      std::array<Entry, 8> entries;
      size_t next = 0;
      ~Cache() {
        for (auto& e : entries)
          if (e.fd >= 0) ::close(e.fd);
      }
    };
    thread_local Cache cache;
    const int64_t now = coarse_seconds();
    Entry* slot = nullptr;
    for (auto& e : cache.entries)
      if (e.id == id_) slot = &e;
    // Reused only within the second it was opened in; in a later second the same slot is closed
    // and reopened.
    if (slot && slot->opened == now && slot->fd >= 0) return slot->fd;
    if (!slot) {
      slot = &cache.entries[cache.next];
      cache.next = (cache.next + 1) % cache.entries.size();
    }
    if (slot->fd >= 0) ::close(slot->fd);
    *slot = Entry{id_, now, ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (slot->fd < 0) {
      err = errno;
      // A failed open frees the slot, so the next call tries again instead of finding a cached -1.
      slot->id = 0;
    }
    // The cache owns the descriptor: callers must not close it, and it stays open until this
    // thread reopens or evicts the slot.
    return slot->fd;
  }

 private:
  std::string path_;
  uint64_t id_;
};

// Opens rel (no leading "/") below the directory dfd (whose path is root) so that neither ".."
// nor a symbolic link can leave it.
int open_beneath(int dfd, const std::string& root, const char* rel, int& err) {
  // Non-blocking, so opening a FIFO does not wait for a writer; serve_open_file rejects
  // non-regular files afterwards.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!g_openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kFlags;
    // RESOLVE_BENEATH makes the kernel fail any lookup that would leave dfd through "..", an
    // absolute path or a symbolic link.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, dfd, rel, &how, sizeof how);
    while (fd < 0 && errno == EAGAIN);
    err = errno;
    // Any result other than ENOSYS, success or error, is final.
    if (fd >= 0 || err != ENOSYS) return static_cast<int>(fd);
    g_openat2_missing.store(true, std::memory_order_relaxed);
  }
  // Kernels without openat2: open, then check where the path really leads.
  std::string full = root + "/" + rel;
  char real_root[PATH_MAX], real_file[PATH_MAX];
  if (!::realpath(root.c_str(), real_root) || !::realpath(full.c_str(), real_file)) {
    err = errno;
    return -1;
  }
  std::string_view rr(real_root), rf(real_file);
  // The resolved file must lie strictly below the resolved root, at a '/' boundary: root
  // "/srv/www" admits "/srv/www/a" but not "/srv/wwwx/a".
  if (!(rf.starts_with(rr) && (rr == "/" || (rf.size() > rr.size() && rf[rr.size()] == '/')))) {
    err = EXDEV;
    return -1;
  }
  // The resolved path is opened, so a link inside the root is followed to its target there.
  int fd = ::open(real_file, kFlags);
  err = errno;
  return fd;
}

// A file server's folder and the descriptors of its small files.
struct ServedDir {
  explicit ServedDir(std::string path) : root(std::move(path)) {}
  // const: the path and id stay fixed for the handler's lifetime; only kept changes across
  // requests.
  const RootDir root;
  OpenFileCache kept;
};

// serve_open_file for a descriptor just opened.
void serve_opened(const Request& r, Response& w, int fd, std::string_view name) {
  auto file = std::make_shared<const FileHandle>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return open_error(w, errno);
  // No hook is passed here: only file_server uses one.
  serve_open_file(r, w, std::move(file), st, name);
}

}  // namespace

// The ".." test applies to the request path, not to fs_path. A NUL in fs_path would cut it at
// c_str(), so such a path is refused.
void serve_file(const Request& r, Response& w, const std::string& fs_path) {
  if (has_dotdot_segment(r.path)) return error(w, "invalid URL path", 400);
  if (fs_path.find('\0') != std::string::npos) return error(w, "404 page not found", 404);
  int fd = ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return open_error(w, errno);
  serve_opened(r, w, fd, fs_path);
}

void serve_file_beneath(const Request& r, Response& w, const std::string& root_dir, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos || rel.empty() || rel.starts_with('/'))
    return error(w, "404 page not found", 404);
  int err = 0;
  int dfd = ::open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return open_error(w, errno);
  // The folder descriptor serves only this lookup and is closed right after, whether or not the
  // open succeeded.
  int fd = open_beneath(dfd, root_dir, std::string(rel).c_str(), err);
  ::close(dfd);
  if (fd < 0) return open_error(w, err);
  serve_opened(r, w, fd, rel);
}

// Every copy of the returned handler, on any thread, shares one ServedDir. Trailing slashes on
// root_dir are trimmed, so "/srv/www/" becomes "/srv/www" while "/" stays.
Handler file_server(std::string root_dir, std::string strip_prefix, FileHook on_file) {
  while (root_dir.size() > 1 && root_dir.ends_with('/')) root_dir.pop_back();
  auto dir = std::make_shared<ServedDir>(std::move(root_dir));
  return [dir, prefix = std::move(strip_prefix), on_file = std::move(on_file)](Request& r, Response& w) {
    // Example: prefix "/static" with path "/static/css/a.css" leaves "/css/a.css".
    std::string_view p = r.path;
    if (!prefix.empty()) {
      if (!p.starts_with(prefix)) return w.not_found();
      p.remove_prefix(prefix.size());
    }
    std::string upath;
    upath.reserve(p.size() + 1);
    if (!p.starts_with('/')) upath.push_back('/');
    upath.append(p);
    // The redirect keeps the raw query and uses a relative target, so it works under any prefix.
    auto local_redirect = [&](std::string location) {
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.headers.set("Location", std::move(location));
      w.status = 301;
      w.body.clear();
    };
    // Tested on the path before cleaning: "/a/index.html" redirects to "./", which is "/a/".
    if (upath.ends_with("/index.html")) return local_redirect("./");
    if (upath.find('\0') != std::string::npos) return w.not_found();
    std::string name = needs_cleaning(upath) ? util::clean_path(upath) : upath;
    if (name == "/") return w.not_found();  // the root directory itself
    int err = 0;
    // The thread-cached folder descriptor; it is not closed here.
    const int dfd = dir->root.fd(err);
    if (dfd < 0) return open_error(w, err);
    // Drops the leading '/' of the cleaned path to get the relative name that open_beneath and the
    // cache take.
    const char* rel = name.c_str() + 1;
    struct stat st;
    // On a hit, st comes from the cache and nothing is opened. On a miss, the file is opened
    // beneath the root, stat'ed and handed to the cache.
    std::shared_ptr<const FileHandle> file = dir->kept.find(dfd, rel, st);
    if (!file) {
      const int fd = open_beneath(dfd, dir->root.path(), rel, err);
      if (fd < 0) return open_error(w, err);
      file = std::make_shared<const FileHandle>(fd);
      if (::fstat(fd, &st) != 0) return open_error(w, errno);
      dir->kept.keep(rel, file, st);
    }
    // Example: "/a/b.txt/" redirects to "../b.txt", which resolves to "/a/b.txt". Directories fall
    // through and get 404 from serve_open_file.
    if (upath.ends_with('/') && S_ISREG(st.st_mode))
      return local_redirect("../" + util::escape_path(util::path_base(name)));
    // An empty on_file is skipped inside serve_open_file.
    serve_open_file(r, w, std::move(file), st, name, &on_file);
  };
}

}  // namespace zb::http
