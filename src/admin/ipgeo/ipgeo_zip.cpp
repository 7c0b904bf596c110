// Taking the single data file out of a downloaded zip package.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_fs.h"

namespace zb::admin::ipgeo {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string last_segment(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A Unix mode recorded for the entry that is not a regular file (a link, a directory, a
// device); entries made elsewhere record none.
bool declared_not_regular(zip_t* z) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, 0, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  mode_t mode = static_cast<mode_t>(attributes >> 16);
  return (mode & S_IFMT) != 0 && !S_ISREG(mode);
}

}  // namespace

TextResult<void> extractIpgeoZipSingleXdb(const std::string& zip_path, const std::string& target_path,
                                          const std::string& expected_name, int64_t max_bytes) {
  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zip_path.c_str(), ZIP_RDONLY, &open_error));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, open_error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail_later("admin.ipgeo.err_zip_open", text);
  }
  if (zip_get_num_entries(z.get(), 0) != 1 || declared_not_regular(z.get()))
    return fail_later("admin.ipgeo.err_zip_entries");
  const char* raw_name = zip_get_name(z.get(), 0, ZIP_FL_ENC_RAW);
  std::string name = raw_name ? raw_name : "";
  if (last_segment(name) != expected_name) return fail_later("admin.ipgeo.err_zip_name", expected_name);
  // The name is never used as a path; still, a name that climbs or mixes separators is no
  // package of ours.
  if (name.find("..") != std::string::npos || name.find('\\') != std::string::npos)
    return fail_later("admin.ipgeo.err_zip_path");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), 0, 0, &st) != 0) return std::unexpected(plain_text(zip_strerror(z.get())));
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > static_cast<zip_uint64_t>(max_bytes))
    return fail_later("admin.ipgeo.err_xdb_size");

  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(z.get(), 0, 0));
  if (!entry) return std::unexpected(plain_text(zip_strerror(z.get())));
  std::string tmp = target_path + ".tmp";
  auto fd = create_truncated(tmp);
  if (!fd) return fail_plain(fd.error());
  auto copied = [&]() -> TextResult<void> {
    char buf[65536];
    int64_t total = 0;
    for (;;) {
      // At most one byte past the bound is read, which is enough to know it was passed.
      int64_t room = max_bytes + 1 - total;
      if (room <= 0) return fail_later("admin.ipgeo.err_xdb_size");
      zip_int64_t n =
          zip_fread(entry.get(), buf, static_cast<zip_uint64_t>(std::min<int64_t>(room, sizeof buf)));
      if (n < 0) return std::unexpected(plain_text(zip_file_strerror(entry.get())));
      if (n == 0) return {};
      total += n;
      if (total > max_bytes) return fail_later("admin.ipgeo.err_xdb_size");
      if (auto w = write_all(*fd, buf, static_cast<size_t>(n), tmp); !w) return fail_plain(w.error());
    }
  }();
  if (copied && ::fsync(*fd) != 0)
    copied = std::unexpected(plain_text("sync " + tmp + ": " + std::strerror(errno)));
  if (::close(*fd) != 0 && copied)
    copied = std::unexpected(plain_text("close " + tmp + ": " + std::strerror(errno)));
  if (!copied) {
    remove_file(tmp);
    return copied;
  }
  if (std::rename(tmp.c_str(), target_path.c_str()) != 0) {
    int err = errno;
    remove_file(tmp);
    return std::unexpected(plain_text("rename " + tmp + " " + target_path + ": " + std::strerror(err)));
  }
  return {};
}

}  // namespace zb::admin::ipgeo
