#pragma once
// Internals of the captcha picture, exposed for tests.
//
// The picture is 160 x 60 RGBA with a light background, 120 light dots, five translucent blue
// lines and the code's characters. The characters are drawn with a TrueType face from
// static/fonts/ (consolas.ttf, then lsansdi.ttf; under the project root first, then relative to
// the working directory) or, when no face can be used, as 3 x 5 block glyphs of 5-pixel cells.
// Dots, lines and block glyphs replace the pixels they touch; only the font's anti-aliased
// coverage is blended over the picture. Every random number comes from the cryptographic source.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zb::accounts::detail {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr int kCaptchaWidth = 160;
inline constexpr int kCaptchaHeight = 60;
inline constexpr Rgba kCaptchaBackground{248, 249, 250, 255};
inline constexpr Rgba kCaptchaDot{230, 230, 230, 80};
inline constexpr Rgba kCaptchaInk{37, 99, 235, 255};

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> pix;  // RGBA rows, top first

  Picture(int width, int height);
  Rgba at(int x, int y) const;
  void set(int x, int y, Rgba c);  // ignores points outside the picture
  void fill(Rgba c);
};

// Uniform numbers from the cryptographic random source, fetched in blocks. A failure of the
// source is remembered (and numbers read as 0 from then on) so the picture can be refused.
class CaptchaRandom {
 public:
  int intn(int n);  // 0..n-1
  bool failed() const { return failed_; }

 private:
  uint32_t next32();
  std::string buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The rows of a block glyph, top first: 4 = left cell, 2 = middle, 1 = right. Lower-case letters
// are looked up upper-cased; characters outside the table are a hollow box (as 0 and Q).
std::array<uint8_t, 5> block_glyph_rows(char c);

void drawCaptchaNoiseDots(Picture& p, CaptchaRandom& rng);
void drawCaptchaNoiseLines(Picture& p, CaptchaRandom& rng);
// Bresenham's line, both ends included.
void drawCaptchaLine(Picture& p, int x1, int y1, int x2, int y2, Rgba c);
// The code with the cached font, or with block glyphs when the font cannot be loaded or a
// character cannot be drawn (the whole code is drawn again in blocks). Each failure is logged
// once until a face loads again (see first_font_report).
void drawCaptchaText(Picture& p, std::string_view code, CaptchaRandom& rng);
void drawCaptchaTextFallback(Picture& p, std::string_view code, CaptchaRandom& rng);
void drawCaptchaChar(Picture& p, char c, int x, int y, int cell, Rgba colour);

// A parsed TrueType face. The code characters are rendered once when it is parsed and drawn from
// that coverage by any number of threads; any other character is rendered under the face's own
// lock (FreeType faces are not thread-safe).
class Font;
// The font cached for the life of the process. Errors: "无法加载字体文件 static/fonts/" when no
// candidate file can be read or every one is empty, "解析字体失败: <cause>" when the first
// readable one does not parse. Failures are not cached.
Result<std::shared_ptr<Font>> loadFont();
// The candidate files in the order they are tried.
std::vector<std::string> font_candidates();
// Draws one character with its baseline at (x, y), blending the coverage in colour.
Result<void> draw_font_char(Font& f, Picture& p, char c, int x, int y, Rgba colour);
// True the first time a font failure with this text is met since the last face was loaded: a
// missing or broken font is logged once, not once per picture.
bool first_font_report(const std::string& failure);
// Forgets the cached font (and the failure last logged), so a test can change the files the next
// picture finds.
void reset_font_cache();

// PNG of the picture: 8-bit indices into a palette with its alpha when the picture has at most 256
// colours, else 8-bit RGBA (straight alpha); the error is libpng's message.
Result<std::string> encode_png(const Picture& p);

}  // namespace zb::accounts::detail
