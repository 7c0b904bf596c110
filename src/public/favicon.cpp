/*
 * Checks, stores and serves the site icon. An upload is checked for size, leading bytes and pixel
 * dimensions, then written under a new time-based name in the favicon folder. Its web path and a
 * revision number go into the configuration, and an old file can be removed by its web path.
 * Serving tries the configured file, read only as a regular file directly inside the folder, then
 * two static files, then a built-in picture, so it always returns bytes and a MIME type.
 */
#include "public/favicon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/config.h"
#include "core/i18n.h"
#include "core/page/page_settings.h"
#include "public/image_size.h"
#include "public/settings_file.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::pub {

namespace {

// A regular file directly inside dir, never through a symbolic link; at most max_bytes.
Result<std::string> read_file_in_folder(const std::string& dir, const std::string& name, size_t max_bytes) {
  // Opening the name with openat and O_NOFOLLOW makes a symbolic link as the final name fail.
  // O_NONBLOCK keeps a FIFO under that name from blocking the open, and fstat then refuses it as
  // not a regular file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("open " + dir, errno);
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // errno is saved before close can overwrite it.
  int err = errno;
  ::close(dfd);
  if (fd < 0) return fail("open " + name, err);
  struct stat st {};
  // Size and type are checked on the open descriptor, so they describe the file actually read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail("not a picture file: " + name);
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error or end of file stops the loop. The result is cut to what was read, so a file
    // that shrank yields fewer bytes.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The static fallback is read by path and must still pass IsFaviconBytes. Its MIME type comes from
// the path, not the bytes.
std::optional<FaviconPicture> static_favicon(const std::string& path) {
  if (!util::is_regular_file(path)) return std::nullopt;
  auto bytes = util::read_file(path);
  if (!bytes || !IsFaviconBytes(*bytes)) return std::nullopt;
  return FaviconPicture{std::move(*bytes), core::FaviconMIMEForPath(path)};
}

}  // namespace

// Recognises an icon by its leading bytes only. The per-format minimum lengths keep each
// comparison inside the data.
bool IsFaviconBytes(std::string_view b) {
  if (b.size() < 4) return false;
  if (b.size() >= 6 && b.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return true;
  if (b.size() >= 8 && b.substr(0, 4) == "\x89PNG") return true;
  if (b.substr(0, 2) == "\xFF\xD8") return true;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return true;
  return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP";
}

// Same signature tests in the same order as IsFaviconBytes. Unrecognised bytes still get ".ico",
// so the extension alone does not prove the format.
std::string detectFaviconExt(std::string_view b) {
  if (b.size() >= 6 && b.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return ".ico";
  if (b.size() >= 8 && b.substr(0, 4) == "\x89PNG") return ".png";
  if (b.size() >= 4 && b.substr(0, 2) == "\xFF\xD8") return ".jpg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return ".gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ".webp";
  return ".ico";
}

// Any occurrence of "<svg" or the SVG MIME text, in any case and anywhere in the bytes, marks the
// data as SVG.
bool LooksLikeSVG(std::string_view b) {
  std::string lower = util::to_lower(b);
  return lower.find("<svg") != std::string::npos || lower.find("image/svg+xml") != std::string::npos;
}

// ICO data goes to its own reader, whose error is passed on. Other data tries each reader in turn,
// and the first one that succeeds gives the size.
Result<FaviconSize> faviconImageDimensions(std::string_view b) {
  if (b.size() >= 6 && b.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) {
    auto s = icoImageDimensions(b);
    if (!s) return std::unexpected(s.error());
    return FaviconSize{s->width, s->height};
  }
  for (auto reader : {&png_size, &jpeg_size, &gif_size, &webpImageDimensions})
    if (auto s = reader(b)) return FaviconSize{s->width, s->height};
  return fail("unable to detect favicon size");
}

// Checks run in order: empty, too large, SVG or unknown signature, unreadable size, then each side
// must be 16 to 256 pixels inclusive. A 16x300 image fails the maximum with both sizes in the
// message.
Result<void> ValidateFaviconImage(std::string_view b) {
  if (b.empty()) return fail(core::T("admin.favicon.err_empty"));
  if (b.size() > kFaviconMaxBytes) return fail(core::Tf("admin.favicon.err_too_large", 128));
  if (LooksLikeSVG(b) || !IsFaviconBytes(b)) return fail(core::T("admin.favicon.err_svg"));
  auto size = faviconImageDimensions(b);
  if (!size) return fail(core::T("admin.favicon.err_format"));
  if (size->width < 16 || size->height < 16)
    return fail(core::Tf("admin.favicon.err_size_min", 16, 16, size->width, size->height));
  if (size->width > 256 || size->height > 256)
    return fail(core::Tf("admin.favicon.err_size_max", 256, 256, size->width, size->height));
  return {};
}

// The lower-cased text from the last dot, dot included: " Icon.PNG " gives ".png", and a name
// without a dot gives "".
std::string faviconHeaderExt(std::string_view filename) {
  std::string name = util::trim(filename);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : util::to_lower(name.substr(dot));
}

// Maps the sanitised web path into kFaviconDir by dropping its "/cache/favicon/" prefix. An empty
// result means no file.
std::string FaviconAbsPath(std::string_view web_path) {
  std::string p = core::sanitizeFaviconWebPath(std::string(web_path));
  if (p.empty()) return "";
  return std::string(kFaviconDir) + "/" + p.substr(std::string_view("/cache/favicon/").size());
}

// Gives the current Unix time in seconds, unless the stored revision is already at or past it, in
// which case that revision plus one. So with a stored 1700 at time 1700, the result is 1701. A
// missing config or negative stored value counts as 0.
int64_t NextFaviconRevision() {
  core::ConfigPtr c = core::GetConfig();
  int64_t current = c ? std::max<int64_t>(c->app.favicon_revision, 0) : 0;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return current >= now ? current + 1 : now;
}

Result<std::string> SaveFaviconFile(std::string_view bytes) {
  if (bytes.empty()) return fail(core::T("admin.favicon.err_empty"));
  std::error_code ec;
  std::filesystem::create_directories(kFaviconDir, ec);
  if (ec) return fail(core::T("admin.favicon.err_mkdir") + ": " + ec.message());
  ::chmod(kFaviconDir, 0755);
  // The name carries the time in nanoseconds and the extension detected from the bytes, so each
  // save gets a fresh file and web path.
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string name = "favicon_" + std::to_string(nanos) + detectFaviconExt(bytes);
  if (auto w = util::write_file_atomic(std::string(kFaviconDir) + "/" + name, bytes, 0644); !w)
    return fail(core::T("admin.favicon.err_save") + ": " + w.error().message);
  // This web path is the form SaveFaviconSettings and RemoveFaviconFile take.
  return "/cache/favicon/" + name;
}

// Nothing is returned. A path that sanitises to nothing is ignored, and only a filesystem error is
// logged.
void RemoveFaviconFile(std::string_view web_path) {
  std::string p = FaviconAbsPath(web_path);
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove(p, ec);
  if (ec) util::logf("[Favicon] remove %s: %v", p, ec.message());
}

// The path is sanitised again before it goes into the configuration, and the change runs inside
// core::UpdateAndSave.
Result<void> SaveFaviconSettings(std::string_view web_path, int64_t revision) {
  std::string path = core::sanitizeFaviconWebPath(std::string(web_path));
  return core::UpdateAndSave([&](core::Config& c) -> Result<void> {
    c.app.favicon_url = path;
    c.app.favicon_revision = revision;
    return {};
  });
}

// Decoded once on first use; if decoding fails, the built-in picture is an empty string.
const std::string& builtin_favicon() {
  static const std::string png = [] {
    auto b = util::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP4z8BQDwAEgAF/posBPQAAAABJRU5ErkJggg==");
    return b ? *b : std::string();
  }();
  return png;
}

FaviconPicture loadSiteFavicon() {
  std::string custom = core::EffectiveFaviconURL();
  if (!custom.empty()) {
    std::string name = custom.substr(std::string_view("/cache/favicon/").size());
    // The configured file may be up to four times the upload limit when read, and it must still
    // carry a known image signature. Otherwise the static files are tried.
    auto bytes = read_file_in_folder(kFaviconDir, name, 4 * kFaviconMaxBytes);
    if (bytes && IsFaviconBytes(*bytes)) return {std::move(*bytes), core::FaviconMIMEForPath(custom)};
  }
  // The static .ico is tried before the static .png.
  for (const char* path : {"static/favicon.ico", "static/favicon.png"})
    if (auto pic = static_favicon(path)) return std::move(*pic);
  return {builtin_favicon(), "image/png"};
}

}  // namespace zb::pub
