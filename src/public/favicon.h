#pragma once
// The custom favicon: checked by its magic bytes and pixel size, stored under a fresh name in
// cache/favicon (relative to the working directory), named with a revision number in the
// configuration (app.favicon_url, app.favicon_revision) and served at /favicon.ico with
// fallbacks down to a built-in picture. The icon link of every page carries the revision
// (core::FaviconHrefForHTML), so a new picture shows at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb::pub {

inline constexpr size_t kFaviconRequestBytes = 196608;
inline constexpr size_t kFaviconMaxBytes = 131072;
inline constexpr const char* kFaviconDir = "cache/favicon";

// ICO, PNG, JPEG, GIF or WebP by the first bytes; fewer than 4 bytes never are.
bool IsFaviconBytes(std::string_view b);
std::string detectFaviconExt(std::string_view b);  // ".ico" when nothing matches
bool LooksLikeSVG(std::string_view b);
struct FaviconSize {
  int64_t width = 0, height = 0;
};
// "invalid ICO file" for a bad directory, "unable to detect favicon size" when no reader can.
Result<FaviconSize> faviconImageDimensions(std::string_view b);
// The first failing check, translated in the request's locale: admin.favicon.err_empty,
// err_too_large (128), err_svg, err_format, err_size_min (16, 16, w, h), err_size_max (256, 256,
// w, h).
Result<void> ValidateFaviconImage(std::string_view b);
std::string faviconHeaderExt(std::string_view filename);

// "cache/favicon/" + name for an accepted web path, else "".
std::string FaviconAbsPath(std::string_view web_path);
// The current Unix second, or one more than the current revision when that is not below it.
int64_t NextFaviconRevision();
// Writes a new file (temporary file, renamed) and returns its web path.
Result<std::string> SaveFaviconFile(std::string_view bytes);
void RemoveFaviconFile(std::string_view web_path);
Result<void> SaveFaviconSettings(std::string_view web_path, int64_t revision);

// The picture /favicon.ico sends and its type: the custom one, static/favicon.ico,
// static/favicon.png, the built-in picture.
struct FaviconPicture {
  std::string bytes, type;
};
FaviconPicture loadSiteFavicon();
const std::string& builtin_favicon();

}  // namespace zb::pub
