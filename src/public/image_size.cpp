/*
 * Reads width and height straight from the fixed header fields of PNG, JPEG, GIF, ICO and WebP
 * data, through small big- and little-endian readers over the raw bytes. Each reader checks the
 * length it needs before reading and fails with a short message on a wrong signature.
 * webp_any_size tries the VP8X canvas first and falls back to the lossy and lossless frame
 * headers.
 */
#include "public/image_size.h"

#include <algorithm>
#include <cstdint>

namespace zb::pub {

namespace {

uint32_t byte(std::string_view b, size_t i) {
  // Going through unsigned char makes bytes 0x80 and above read as 128 to 255, never negative.
  return static_cast<unsigned char>(b[i]);
}
uint32_t be16(std::string_view b, size_t i) {
  // Bytes 01 02 read 0x0102 (258) here and 0x0201 (513) through le16.
  return byte(b, i) << 8 | byte(b, i + 1);
}
uint32_t be32(std::string_view b, size_t i) {
  return be16(b, i) << 16 | be16(b, i + 2);
}
uint32_t le16(std::string_view b, size_t i) {
  return byte(b, i) | byte(b, i + 1) << 8;
}
uint32_t le24(std::string_view b, size_t i) {
  return le16(b, i) | byte(b, i + 2) << 16;
}

bool is_webp(std::string_view b) {
  return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP";
}

}  // namespace

Result<PictureSize> png_size(std::string_view b) {
  if (b.size() < 24 || b.substr(0, 8) != "\x89PNG\r\n\x1a\n" || b.substr(12, 4) != "IHDR")
    return fail("not a png header");
  // IHDR holds the big-endian width at offset 16 and height at 20; 24 bytes hold both.
  return PictureSize{be32(b, 16), be32(b, 20)};
}

Result<PictureSize> jpeg_size(std::string_view b) {
  if (b.size() < 4 || byte(b, 0) != 0xFF || byte(b, 1) != 0xD8) return fail("not a jpeg header");
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (byte(b, i) != 0xFF) return fail("jpeg: bad marker");
    uint32_t m = byte(b, i + 1);
    // Each step starts at a 0xFF marker byte; fill bytes move on by one.
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // SOI, TEM and RST0 to RST7 carry no length, so they move on by the two marker bytes; other
    // segments move on by 2 plus their length.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) break;  // end of image, or scan data before any frame header
    uint32_t len = be16(b, i + 2);
    if (len < 2) return fail("jpeg: bad segment");
    // SOF0 to SOF15, except C4, C8 and CC, which share the range but are not frames.
    bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      if (i + 9 > b.size() || len < 7) break;
      // After length and precision come height at +5 and width at +7: "FF C0 00 11 08 00 10 00 20"
      // gives 32 by 16.
      return PictureSize{be16(b, i + 7), be16(b, i + 5)};
    }
    i += 2 + len;
  }
  return fail("jpeg: no frame header");
}

Result<PictureSize> gif_size(std::string_view b) {
  if (b.size() < 10 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a"))
    return fail("not a gif header");
  return PictureSize{le16(b, 6), le16(b, 8)};
}

Result<PictureSize> icoImageDimensions(std::string_view b) {
  if (b.size() < 6) return fail("invalid ICO file");
  // A 16-byte entry per picture follows the 6-byte header; bytes 0 and 1 of an entry are width and
  // height, 0 meaning 256.
  uint32_t count = le16(b, 4);
  if (count < 1 || count > 32 || b.size() < 6 + 16 * static_cast<size_t>(count))
    return fail("invalid ICO file");
  PictureSize s;
  for (uint32_t e = 0; e < count; ++e) {
    size_t at = 6 + 16 * static_cast<size_t>(e);
    int64_t w = byte(b, at) == 0 ? 256 : byte(b, at);
    int64_t h = byte(b, at + 1) == 0 ? 256 : byte(b, at + 1);
    // Each axis takes its own maximum, so entries of 16x16 and 0x0 give 256x256, and width and
    // height may come from different entries.
    s.width = std::max(s.width, w);
    s.height = std::max(s.height, h);
  }
  return s;
}

Result<PictureSize> webpImageDimensions(std::string_view b) {
  if (b.size() < 30 || !is_webp(b)) return fail("not webp");
  // Takes the first "VP8X" anywhere in the data; the canvas width and height minus one are 24-bit
  // little-endian at payload offsets 4 and 7, so FF 00 00 gives 256.
  size_t at = b.find("VP8X");
  if (at == std::string_view::npos || b.size() - at < 18) return fail("no VP8X");
  size_t payload = at + 8;
  return PictureSize{static_cast<int64_t>(le24(b, payload + 4)) + 1,
                     static_cast<int64_t>(le24(b, payload + 7)) + 1};
}

Result<PictureSize> webp_any_size(std::string_view b) {
  if (auto s = webpImageDimensions(b)) return s;
  if (b.size() < 30 || !is_webp(b)) return fail("not webp");
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 " && b.substr(23, 3) == "\x9d\x01\x2a")  // lossy key frame
    return PictureSize{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  if (chunk == "VP8L" && byte(b, 20) == 0x2F) {  // lossless
    // After the 0x2F signature, 14 bits hold width minus one and the next 14 height minus one; low
    // bits 99 give width 100.
    uint32_t bits = le16(b, 21) | le16(b, 23) << 16;
    return PictureSize{static_cast<int64_t>(bits & 0x3FFF) + 1,
                       static_cast<int64_t>((bits >> 14) & 0x3FFF) + 1};
  }
  return fail("webp: no frame header");
}

}  // namespace zb::pub
