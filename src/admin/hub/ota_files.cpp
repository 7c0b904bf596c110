/*
 * Lists the package files in a directory, then computes and checks their SHA-256 digests.
 * scanOTAFiles keeps only names that the complete or partial package patterns accept and stats
 * each one. It then orders them by version through otaSemVerCompare. otaFileSHA256 streams a file
 * through OpenSSL's digest in 64 KiB reads, and verifyOTAFileSHA256 wraps it to compare the result
 * with an expected digest, ignoring case.
 */
#include "admin/hub/ota_files.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "admin/hub/ota_names.h"
#include "util/strings.h"

namespace zb::admin::hub {

namespace fs = std::filesystem;

Json to_json(const otaFileEntry& e) {
  Json j = Json::object();
  j["filename"] = e.filename;
  j["version"] = e.version;
  j["size_bytes"] = e.size_bytes;
  j["modified_at"] = e.modified_at;
  j["is_partial"] = e.is_partial;
  return j;
}

Result<std::vector<otaFileEntry>> scanOTAFiles(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("read " + dir.string() + ": " + ec.message(), ec.value());
  std::vector<otaFileEntry> out;
  // Advancing with increment(ec) reports a failed step through ec instead of throwing, and any
  // such error abandons the whole list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("read " + dir.string() + ": " + ec.message(), ec.value());
    const std::string name = it->path().filename().string();
    const bool complete = ota_is_complete_name(name), partial = ota_is_partial_name(name);
    if (!complete && !partial) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is skipped like a directory, and a
    // file whose stat fails is left out rather than failing the scan.
    if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({name, parseOTAVersionFromName(name), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtime), partial});
  }
  // Sorting by name first and then stable-sorting by the real keys makes the name the last
  // tie-breaker.
  std::sort(out.begin(), out.end(),
            [](const otaFileEntry& a, const otaFileEntry& b) { return a.filename < b.filename; });
  std::stable_sort(out.begin(), out.end(), [](const otaFileEntry& a, const otaFileEntry& b) {
    // Returning true when a's version compares greater puts the higher version first.
    if (int c = otaSemVerCompare(a.version, b.version); c != 0) return c > 0;
    if (a.is_partial != b.is_partial) return !a.is_partial;
    return a.modified_at > b.modified_at;
  });
  return out;
}

Result<std::string> otaFileSHA256(const fs::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return fail("open " + path.string() + ": " + std::strerror(errno), errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 init failed");
  std::vector<char> buf(65536);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return fail("sha256 update failed");
    // A short read means end of file or an error, and ferror tells them apart; only a completely
    // filled buffer loops again.
    if (n < buf.size()) {
      if (std::ferror(f.get())) return fail("read " + path.string() + ": " + std::strerror(errno), errno);
      break;
    }
  }
  // Releasing before fclose keeps the unique_ptr from closing the stream a second time, and lets a
  // failed close be reported.
  if (std::fclose(f.release()) != 0)
    return fail("close " + path.string() + ": " + std::strerror(errno), errno);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return fail("sha256 final failed");
  // Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

otaVerifyResult verifyOTAFileSHA256(const fs::path& path, const std::string& expected) {
  auto sum = otaFileSHA256(path);
  // An unreadable file yields ok false and an empty digest.
  if (!sum) return {};
  std::string want = util::trim(expected);
  // A blank expected digest accepts any readable file; otherwise the comparison ignores case.
  return {want.empty() || util::iequals(want, *sum), *sum};
}

}  // namespace zb::admin::hub
