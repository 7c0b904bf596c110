// The captcha picture: noise, text (font or block glyphs) and the PNG data URL.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "accounts/captcha.h"
#include "accounts/captcha_detail.h"
#include "util/crypto.h"
#include "util/log.h"

namespace zb::accounts {

namespace detail {

namespace {

constexpr size_t kRandomBlock = 512;
constexpr int kPngLevel = 1;
constexpr int kPngMemLevel = 5;
constexpr int kPngWindowBits = 13;

struct GlyphEntry {
  char c;
  std::array<uint8_t, 5> rows;
};

// L is not in the original table of five-row glyphs but is a code character; it gets its own
// shape instead of the hollow box, which would read as 0.
constexpr GlyphEntry kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'3', {7, 1, 7, 1, 7}}, {'4', {5, 5, 7, 1, 1}},
    {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}}, {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}},
    {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}}, {'C', {7, 4, 4, 4, 7}}, {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}}, {'G', {7, 4, 5, 5, 7}}, {'H', {5, 5, 7, 5, 5}},
    {'J', {1, 1, 1, 5, 7}}, {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 5, 5, 5}},
    {'N', {5, 7, 7, 5, 5}}, {'P', {7, 5, 7, 4, 4}}, {'Q', {7, 5, 5, 5, 7}}, {'R', {6, 5, 6, 5, 5}},
    {'S', {7, 4, 7, 1, 7}}, {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}},
    {'W', {5, 5, 5, 7, 5}}, {'X', {5, 5, 2, 5, 5}}, {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}},
};
constexpr std::array<uint8_t, 5> kHollowBox{7, 5, 5, 5, 7};

// ---- PNG through libpng -------------------------------------------------------------------
// libpng reports errors by longjmp, so the encoding runs in a function whose frame holds no
// object with a destructor; the error text goes to a plain buffer.

struct PngError {
  char message[200];
};

[[noreturn]] void png_on_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<PngError*>(png_get_error_ptr(png));
  size_t n = 0;
  for (; message && message[n] && n + 1 < sizeof e->message; ++n) e->message[n] = message[n];
  e->message[n] = '\0';
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void png_flush(png_structp) {}

// The picture's colours as a palette, each pixel one byte: a quarter of the bytes to compress.
// Nearly every picture has at most 256 colours (the background, the dots, five lines and the
// ink's blends over them); one with more is written as RGBA.
struct Indexed {
  int colours = 0;
  png_color rgb[256];
  png_byte alpha[256];
  std::vector<uint8_t> pixels;
};

bool index_colours(const Picture& p, Indexed& out) {
  constexpr uint32_t kSlotBits = 10;  // an open-addressed table four times the palette
  std::array<uint32_t, 1u << kSlotBits> keys{};
  std::array<int16_t, 1u << kSlotBits> slots;
  slots.fill(-1);
  const size_t n = static_cast<size_t>(p.w) * p.h;
  out.pixels.resize(n);
  uint32_t last = 0;
  int last_index = -1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* q = p.pix.data() + i * 4;
    const uint32_t c = uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
    if (last_index >= 0 && c == last) {
      out.pixels[i] = static_cast<uint8_t>(last_index);
      continue;
    }
    uint32_t slot = (c * 2654435761u) >> (32 - kSlotBits);
    while (slots[slot] >= 0 && keys[slot] != c) slot = (slot + 1) & ((1u << kSlotBits) - 1);
    if (slots[slot] < 0) {
      if (out.colours == 256) return false;
      keys[slot] = c;
      slots[slot] = static_cast<int16_t>(out.colours);
      out.rgb[out.colours] = {q[0], q[1], q[2]};
      out.alpha[out.colours] = q[3];
      ++out.colours;
    }
    last = c, last_index = slots[slot];
    out.pixels[i] = static_cast<uint8_t>(last_index);
  }
  return true;
}

// With a palette when indexed is given, else as RGBA.
bool png_write(const Picture* p, const Indexed* indexed, std::string* out, PngError* err) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, png_on_error, png_on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, png_append, png_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p->w), static_cast<png_uint_32>(p->h), 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (indexed) {
    png_set_PLTE(png, info, indexed->rgb, indexed->colours);
    png_set_tRNS(png, info, indexed->alpha, indexed->colours, nullptr);
  }
  // zlib's default state (a 32 KiB window, a 64 KiB hash) is several times a picture's bytes,
  // and allocating and clearing it cost ten times the compression itself: fast compression in a
  // window that fits the picture. RGBA rows are filtered by their left neighbour (the flat
  // background and the glyphs' runs); palette indices are best left unfiltered.
  png_set_compression_level(png, kPngLevel);
  png_set_compression_mem_level(png, kPngMemLevel);
  png_set_compression_window_bits(png, kPngWindowBits);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, indexed ? PNG_FILTER_NONE : PNG_FILTER_SUB);
  png_write_info(png, info);
  const size_t row = indexed ? static_cast<size_t>(p->w) : static_cast<size_t>(p->w) * 4;
  const uint8_t* rows = indexed ? indexed->pixels.data() : p->pix.data();
  for (int y = 0; y < p->h; ++y)
    png_write_row(png, const_cast<png_bytep>(rows + static_cast<size_t>(y) * row));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Picture::Picture(int width, int height) : w(width), h(height), pix(static_cast<size_t>(width) * height * 4) {}

Rgba Picture::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= w || y >= h) return {};
  const uint8_t* q = pix.data() + (static_cast<size_t>(y) * w + x) * 4;
  return {q[0], q[1], q[2], q[3]};
}

void Picture::set(int x, int y, Rgba c) {
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  uint8_t* q = pix.data() + (static_cast<size_t>(y) * w + x) * 4;
  q[0] = c.r, q[1] = c.g, q[2] = c.b, q[3] = c.a;
}

void Picture::fill(Rgba c) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) set(x, y, c);
}

uint32_t CaptchaRandom::next32() {
  if (failed_) return 0;
  if (pos_ + 4 > buf_.size()) {
    auto more = util::random_bytes(kRandomBlock);
    if (!more) {
      failed_ = true;
      return 0;
    }
    buf_ = std::move(*more);
    pos_ = 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(buf_[pos_++]);
  return v;
}

int CaptchaRandom::intn(int n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps every value equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % static_cast<uint32_t>(n);
  for (;;) {
    uint32_t v = next32();
    if (failed_) return 0;
    if (v < limit) return static_cast<int>(v % static_cast<uint32_t>(n));
  }
}

std::array<uint8_t, 5> block_glyph_rows(char c) {
  char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  for (const auto& g : kGlyphs)
    if (g.c == u) return g.rows;
  return kHollowBox;
}

void drawCaptchaNoiseDots(Picture& p, CaptchaRandom& rng) {
  int n = p.w * p.h / 80;
  for (int i = 0; i < n; ++i) {
    int x = rng.intn(p.w);
    int y = rng.intn(p.h);
    p.set(x, y, kCaptchaDot);
  }
}

void drawCaptchaLine(Picture& p, int x1, int y1, int x2, int y2, Rgba c) {
  int dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
  int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    p.set(x1, y1, c);
    if (x1 == x2 && y1 == y2) return;
    int e2 = 2 * err;
    if (e2 >= dy) err += dy, x1 += sx;
    if (e2 <= dx) err += dx, y1 += sy;
  }
}

void drawCaptchaNoiseLines(Picture& p, CaptchaRandom& rng) {
  for (int i = 0; i < 5; ++i) {
    int x1 = rng.intn(p.w), y1 = rng.intn(p.h);
    int x2 = rng.intn(p.w), y2 = rng.intn(p.h);
    int t = rng.intn(40), u = rng.intn(60);
    Rgba c{static_cast<uint8_t>(17 + t), static_cast<uint8_t>(79 + t), static_cast<uint8_t>(235 - t / 2),
           static_cast<uint8_t>(40 + u)};
    drawCaptchaLine(p, x1, y1, x2, y2, c);
  }
}

void drawCaptchaChar(Picture& p, char c, int x, int y, int cell, Rgba colour) {
  auto rows = block_glyph_rows(c);
  for (int r = 0; r < 5; ++r)
    for (int col = 0; col < 3; ++col) {
      if (!(rows[r] & (4 >> col))) continue;
      for (int dy = 0; dy < cell; ++dy)
        for (int dx = 0; dx < cell; ++dx) p.set(x + cell * col + dx, y + cell * r + dy, colour);
    }
}

void drawCaptchaTextFallback(Picture& p, std::string_view code, CaptchaRandom& rng) {
  const int n = static_cast<int>(code.size());
  const int cell = 32 / 6;
  for (int i = 0; i < n; ++i) {
    int j = rng.intn(3), k = rng.intn(3);
    int x = (p.w - n * 23) / 2 + i * 23 + j + 3;
    int y = (p.h - 25) / 2 + k - 1;
    drawCaptchaChar(p, code[i], x, y, cell, kCaptchaInk);
  }
}

void drawCaptchaText(Picture& p, std::string_view code, CaptchaRandom& rng) {
  auto font = loadFont();
  if (!font) {
    if (first_font_report(font.error().message))
      util::logf("[captcha] font load failed: %v, fallback", font.error().message);
    return drawCaptchaTextFallback(p, code, rng);
  }
  const double advance = 36 * 0.65;
  const double n = static_cast<double>(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    int j = rng.intn(4), k = rng.intn(4);
    int x = static_cast<int>(p.w * 0.5 - n * advance * 0.5 + static_cast<double>(i) * advance + (j - 1));
    int y = static_cast<int>((k - 1) + 14.4 + p.h * 0.5);
    if (auto r = draw_font_char(**font, p, code[i], x, y, kCaptchaInk); !r) {
      if (first_font_report(r.error().message))
        util::logf("[captcha] draw char failed: %v", r.error().message);
      return drawCaptchaTextFallback(p, code, rng);
    }
  }
}

Result<std::string> encode_png(const Picture& p) {
  std::string out;
  PngError err{};
  Indexed indexed;
  if (!png_write(&p, index_colours(p, indexed) ? &indexed : nullptr, &out, &err))
    return fail(std::string("png encode: ") + (err.message[0] ? err.message : "failed"));
  return out;
}

}  // namespace detail

Result<std::string> GenerateCaptchaImage(const std::string& code) {
  using namespace detail;
  Picture p(kCaptchaWidth, kCaptchaHeight);
  CaptchaRandom rng;
  p.fill(kCaptchaBackground);
  drawCaptchaNoiseDots(p, rng);
  drawCaptchaNoiseLines(p, rng);
  drawCaptchaText(p, code, rng);
  if (rng.failed()) return fail("captcha image: random source failed");
  auto png = encode_png(p);
  if (!png) return std::unexpected(png.error());
  return "data:image/png;base64," + util::base64_encode(*png);
}

}  // namespace zb::accounts
