/*
 * Picks a response coding from Accept-Encoding and produces gzip or brotli forms of text and
 * files. coded_file caches per file version and coding, and it compresses outside the lock. When
 * the coded form is no smaller, it stores an empty entry so the file is not compressed again.
 * coded_text does the same work per call with no cache.
 */
#include "http/content_coding.h"

#include <brotli/encode.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "util/strings.h"

namespace zb::http {

namespace {

// Brotli's best quality costs about ten times its middle one: it is kept for the files that
// are small enough (scripts and style sheets) to be compressed at once.
constexpr uint64_t kBestQualityBytes = 256u << 10;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q value of one Accept-Encoding element's parameters; 1 when none is given, 0 for one
// that does not read.
double q_value(std::string_view params) {
  for (const std::string& p : util::split(params, ";")) {
    const std::string_view kv = trim_ows(p);
    // Only the first parameter that starts with q followed by '=' counts. A parameter such as qs=1
    // is skipped because its next character is not '='.
    if (kv.empty() || (kv[0] != 'q' && kv[0] != 'Q')) continue;
    const std::string_view rest = trim_ows(kv.substr(1));
    if (rest.empty() || rest[0] != '=') continue;
    const std::string_view v = trim_ows(rest.substr(1));
    // At most five characters, as in 0.125 or 1.000; anything longer reads as 0.
    if (v.empty() || v.size() > 5) return 0;
    double q = 0, scale = 1;
    bool dot = false;
    // Digits before the dot accumulate whole and digits after it in tenths, hundredths and so on.
    // So 0.25 gives 0.25, while 1.5 or 2 exceed 1 and give 0.
    for (char c : v) {
      if (c == '.' && !dot) {
        dot = true;
      } else if (util::is_digit(c)) {
        if (dot) {
          scale /= 10;
          q += (c - '0') * scale;
        } else {
          q = q * 10 + (c - '0');
        }
      } else {
        return 0;
      }
    }
    return q > 1 ? 0 : q;
  }
  return 1;
}

std::optional<std::string> gzip(std::string_view in, uint64_t size) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib write a gzip wrapper. Level 9 applies up to 256 KiB, and level 6
  // above that.
  if (deflateInit2(&zs, size <= kBestQualityBytes ? 9 : 6, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return std::nullopt;
  // deflateBound sizes the output so the single Z_FINISH call below can finish the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> brotli(std::string_view in, uint64_t size) {
  const int quality = size <= kBestQualityBytes ? BROTLI_MAX_QUALITY : 6;
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) return std::nullopt;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

bool read_all(int fd, std::string& out, uint64_t size) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    // pread reads from offset 0 whatever the descriptor's position. A zero read means the file is
    // shorter than st reported and fails the whole read.
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The bytes in a file of their own that lives in memory, so the reply streams them as it
// streams any file (ranges included).
std::shared_ptr<const FileHandle> memory_file(std::string_view bytes) {
  int fd = ::memfd_create("zb-coded", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<const FileHandle>(fd);
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    put += static_cast<size_t>(n);
  }
  return file;
}

// (device, inode, modification time in ns, size, coding)
using CodedKey = std::tuple<uint64_t, uint64_t, int64_t, uint64_t, int>;

struct CodedCache {
  std::mutex mu;
  std::map<CodedKey, std::optional<CodedFile>> files;  // nothing: the coded form is no smaller
  size_t bytes = 0;
};

CodedCache& coded_cache() {
  static CodedCache cache;
  return cache;
}

}  // namespace

std::string_view coding_name(Coding c) {
  switch (c) {
    case Coding::Brotli:
      return "br";
    case Coding::Gzip:
      return "gzip";
    case Coding::Identity:
      break;
  }
  return "";
}

Coding choose_coding(std::string_view accept_encoding) {
  double br = -1, gz = -1, any = -1;
  for (const std::string& element : util::split(accept_encoding, ",")) {
    std::string_view e = trim_ows(element);
    const size_t semi = e.find(';');
    const std::string_view name = trim_ows(e.substr(0, semi));
    const double q = q_value(semi == std::string_view::npos ? std::string_view() : e.substr(semi + 1));
    if (util::iequals(name, "br")) {
      // A coding named twice takes its later q.
      br = q;
    } else if (util::iequals(name, "gzip") || util::iequals(name, "x-gzip")) {
      gz = q;
    } else if (name == "*") {
      any = q;
    }
  }
  // -1 marks a coding the header does not name, and "*" then supplies its q. With gzip;q=0.8,
  // br;q=0.5 gzip wins. With only *;q=0.3 both get 0.3 and br wins. A q of 0 refuses the coding.
  if (br < 0) br = any;
  if (gz < 0) gz = any;
  if (br > 0 && br >= gz) return Coding::Brotli;
  if (gz > 0) return Coding::Gzip;
  return Coding::Identity;
}

bool compressible_type(std::string_view content_type) {
  // Parameters after ';' are dropped and the type is lowered, so Text/HTML; charset=utf-8 reads as
  // text/html.
  const std::string t = util::to_lower(trim_ows(content_type.substr(0, content_type.find(';'))));
  return t.starts_with("text/") || t.ends_with("javascript") || t.ends_with("json") || t.ends_with("xml") ||
         t == "image/svg+xml";
}

std::string coded_etag(std::string_view etag, Coding c) {
  // Only the last character is checked, so the coding goes before the closing quote whether or not
  // the tag is weak. A tag that does not end in a quote is returned unchanged.
  if (c == Coding::Identity || etag.size() < 2 || etag.back() != '"') return std::string(etag);
  std::string out(etag.substr(0, etag.size() - 1));
  out.append(c == Coding::Brotli ? "-br" : "-gz").push_back('"');
  return out;
}

std::optional<std::string> coded_text(std::string_view text, Coding c) {
  const uint64_t size = text.size();
  if (c == Coding::Identity || size < kMinCodedFileBytes || size > kMaxCodedFileBytes) return std::nullopt;
  std::optional<std::string> coded = c == Coding::Brotli ? brotli(text, size) : gzip(text, size);
  if (!coded || coded->size() >= size) return std::nullopt;
  return coded;
}

std::optional<CodedFile> coded_file(int fd, const struct stat& st, Coding c) {
  const auto size = static_cast<uint64_t>(st.st_size);
  if (c == Coding::Identity || size < kMinCodedFileBytes || size > kMaxCodedFileBytes) return std::nullopt;
  // The modification time joins seconds and nanoseconds: 10 s and 5 ns give 10000000005. A rewrite
  // within the same second therefore still changes the key.
  const CodedKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, size,
                     static_cast<int>(c)};
  CodedCache& cache = coded_cache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.files.find(key); it != cache.files.end()) return it->second;
  }

  // The lock is not held while reading and compressing, so two requests may code the same file at
  // once. try_emplace below keeps whichever result was stored first.
  std::string plain;
  if (!read_all(fd, plain, size)) return std::nullopt;
  std::optional<std::string> coded = c == Coding::Brotli ? brotli(plain, size) : gzip(plain, size);
  std::optional<CodedFile> made;
  // A coded form no smaller than the file is cached as nothing. Later requests then send the plain
  // file without compressing again.
  if (coded && coded->size() < size) {
    if (auto file = memory_file(*coded)) made = CodedFile{std::move(file), coded->size()};
  } else if (!coded) {
    return std::nullopt;  // not kept: the next request tries again
  }

  std::lock_guard lock(cache.mu);
  const size_t cost = made ? made->size : 0;
  // Past 64 MiB of coded bytes or 1024 entries, the whole cache is dropped rather than trimmed.
  // Empty entries cost no bytes but still count as entries.
  if (cache.bytes + cost > kCodedCacheBytes || cache.files.size() >= kCodedCacheEntries) {
    cache.files.clear();
    cache.bytes = 0;
  }
  auto [it, fresh] = cache.files.try_emplace(key, made);
  // Only a new entry adds its cost, so a lost race does not count bytes twice.
  if (fresh) cache.bytes += cost;
  return it->second;
}

void clear_coded_files() {
  CodedCache& cache = coded_cache();
  std::lock_guard lock(cache.mu);
  cache.files.clear();
  cache.bytes = 0;
}

}  // namespace zb::http
