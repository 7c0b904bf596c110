// The captcha's TrueType face: found among the installation's static files, parsed once with
// FreeType; the code characters' coverage is rendered once and drawn by any thread.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <array>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "accounts/captcha.h"
#include "accounts/captcha_detail.h"
#include "core/project_root.h"
#include "util/fs.h"

namespace zb::accounts::detail {

namespace {

// 36 points at 72 dots per inch: 36 pixels per em.
constexpr FT_F26Dot6 kFontSize = 36 * 64;
constexpr FT_UInt kFontDPI = 72;

std::string freetype_error(FT_Error e) {
  const char* s = FT_Error_String(e);
  return s ? std::string(s) : "FreeType error " + std::to_string(e);
}

struct FontCache {
  std::shared_mutex mu;
  std::shared_ptr<Font> font;
  std::string reported;  // the font failure last logged; cleared once a face is loaded
};

FontCache& font_cache() {
  static FontCache c;
  return c;
}

}  // namespace

class Font {
 public:
  static Result<std::shared_ptr<Font>> parse(std::string bytes) {
    std::shared_ptr<Font> f(new Font(std::move(bytes)));
    if (FT_Error e = FT_Init_FreeType(&f->lib_)) return fail(freetype_error(e));
    if (FT_Error e = FT_New_Memory_Face(f->lib_, reinterpret_cast<const FT_Byte*>(f->bytes_.data()),
                                        static_cast<FT_Long>(f->bytes_.size()), 0, &f->face_))
      return fail(freetype_error(e));
    if (FT_Error e = FT_Set_Char_Size(f->face_, 0, kFontSize, kFontDPI, kFontDPI))
      return fail(freetype_error(e));
    // The code characters are rendered once: a picture only blits their coverage, with no lock.
    for (char c : kCaptchaAlphabet) f->code_glyphs_[code_index(c)] = f->render(c);
    return f;
  }
  ~Font() {
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  Result<void> draw(Picture& p, char c, int x, int y, Rgba ink) {
    if (int i = code_index(c); i >= 0) return blit(code_glyphs_[i], p, x, y, ink);
    std::lock_guard lock(mu_);
    return blit(render(c), p, x, y, ink);
  }

 private:
  // A glyph's anti-aliased coverage and where it lies from the pen's baseline point.
  struct Glyph {
    std::string error;  // why it cannot be drawn; empty when it can
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<uint8_t> cover;  // rows of width, top first
  };

  explicit Font(std::string bytes) : bytes_(std::move(bytes)) {}

  static int code_index(char c) {
    size_t i = kCaptchaAlphabet.find(c);
    return i == std::string_view::npos ? -1 : static_cast<int>(i);
  }

  // Only under mu_, or before the font is shared.
  Glyph render(char c) {
    Glyph out;
    FT_UInt index = FT_Get_Char_Index(face_, static_cast<unsigned char>(c));
    if (index == 0) {
      out.error = std::string("no glyph for '") + c + "'";
      return out;
    }
    if (FT_Error e = FT_Load_Glyph(face_, index, FT_LOAD_RENDER)) {
      out.error = freetype_error(e);
      return out;
    }
    const FT_GlyphSlot g = face_->glyph;
    const FT_Bitmap& b = g->bitmap;
    if (b.pixel_mode != FT_PIXEL_MODE_GRAY) {
      out.error = "glyph bitmap is not grey";
      return out;
    }
    out.left = g->bitmap_left, out.top = g->bitmap_top;
    out.width = static_cast<int>(b.width), out.rows = static_cast<int>(b.rows);
    out.cover.resize(static_cast<size_t>(out.width) * out.rows);
    for (int row = 0; row < out.rows; ++row)
      for (int col = 0; col < out.width; ++col)
        out.cover[static_cast<size_t>(row) * out.width + col] =
            b.buffer[static_cast<ptrdiff_t>(row) * b.pitch + col];
    return out;
  }

  static Result<void> blit(const Glyph& g, Picture& p, int x, int y, Rgba ink) {
    if (!g.error.empty()) return fail(g.error);
    const int left = x + g.left, top = y - g.top;
    for (int row = 0; row < g.rows; ++row)
      for (int col = 0; col < g.width; ++col) {
        int cover = g.cover[static_cast<size_t>(row) * g.width + col];
        if (cover) blend(p, left + col, top + row, ink, cover);
      }
    return {};
  }

  // The ink at the glyph's coverage over the pixel (straight alpha, source over).
  static void blend(Picture& p, int x, int y, Rgba ink, int cover) {
    if (x < 0 || y < 0 || x >= p.w || y >= p.h) return;
    Rgba d = p.at(x, y);
    double sa = cover / 255.0 * ink.a / 255.0, da = d.a / 255.0;
    double oa = sa + da * (1 - sa);
    auto mix = [&](uint8_t s, uint8_t t) {
      return static_cast<uint8_t>(std::lround((s * sa + t * da * (1 - sa)) / oa));
    };
    p.set(x, y,
          {mix(ink.r, d.r), mix(ink.g, d.g), mix(ink.b, d.b), static_cast<uint8_t>(std::lround(oa * 255))});
  }

  std::mutex mu_;      // FreeType faces are not safe for concurrent use: the face only under it
  std::string bytes_;  // the face reads the file from this memory for its whole life
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  std::array<Glyph, kCaptchaAlphabet.size()> code_glyphs_;  // set once by parse
};

std::vector<std::string> font_candidates() {
  static constexpr const char* kNames[] = {"consolas.ttf", "lsansdi.ttf"};
  std::vector<std::string> out;
  std::string root = core::ProjectRoot();
  if (!root.empty())
    for (const char* n : kNames) out.push_back(root + "/static/fonts/" + n);
  for (const char* prefix : {"static/fonts/", "./static/fonts/"})
    for (const char* n : kNames) out.push_back(std::string(prefix) + n);
  return out;
}

Result<std::shared_ptr<Font>> loadFont() {
  FontCache& c = font_cache();
  {
    std::shared_lock lock(c.mu);
    if (c.font) return c.font;
  }
  std::unique_lock lock(c.mu);
  if (c.font) return c.font;
  for (const auto& path : font_candidates()) {
    auto bytes = util::read_file(path);
    if (!bytes || bytes->empty()) continue;
    auto font = Font::parse(std::move(*bytes));
    if (!font) return fail("解析字体失败: " + font.error().message);
    c.font = *font;
    c.reported.clear();
    return c.font;
  }
  return fail("无法加载字体文件 static/fonts/");
}

Result<void> draw_font_char(Font& f, Picture& p, char c, int x, int y, Rgba colour) {
  return f.draw(p, c, x, y, colour);
}

bool first_font_report(const std::string& failure) {
  FontCache& c = font_cache();
  std::unique_lock lock(c.mu);
  if (c.reported == failure) return false;
  c.reported = failure;
  return true;
}

void reset_font_cache() {
  FontCache& c = font_cache();
  std::unique_lock lock(c.mu);
  c.font.reset();
  c.reported.clear();
}

}  // namespace zb::accounts::detail
