#pragma once
// Picture sizes read from file headers: PNG (IHDR), JPEG (the first frame header), GIF (the
// logical screen), ICO (the largest entry of the directory) and WebP (the VP8X canvas, or the
// VP8 and VP8L frame headers). Nothing is decoded beyond the header; a truncated header is an
// error.
#include <string_view>

#include "util/error.h"

namespace zb::pub {

struct PictureSize {
  int64_t width = 0, height = 0;
};

Result<PictureSize> png_size(std::string_view b);
Result<PictureSize> jpeg_size(std::string_view b);
Result<PictureSize> gif_size(std::string_view b);
// At least 6 + 16 x count bytes, count 1 to 32: "invalid ICO file".
Result<PictureSize> icoImageDimensions(std::string_view b);
// The VP8X canvas only: "not webp", "no VP8X".
Result<PictureSize> webpImageDimensions(std::string_view b);
// Any WebP picture: the VP8X canvas, else the lossy or lossless frame header.
Result<PictureSize> webp_any_size(std::string_view b);

}  // namespace zb::pub
