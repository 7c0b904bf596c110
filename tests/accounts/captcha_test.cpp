// The captcha: store, codes, single-use checks, the picture (font and block glyphs) and the API
// over a real socket.
#include "accounts/captcha.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "accounts/captcha_detail.h"
#include "accounts/routes.h"
#include "core/project_root.h"
#include "support/http/test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/json.h"

namespace zb::accounts {
namespace {

using namespace std::chrono_literals;
using detail::Picture;
using detail::Rgba;
using test::LogCapture;

constexpr const char* kSystemFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A store on a clock the test moves.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  CaptchaStore::Clock fn() {
    return [this] { return now; };
  }
};

TEST(CaptchaStore, SetGetDeleteAndExpiry) {
  FakeClock clock;
  CaptchaStore s(100, clock.fn());
  ASSERT_TRUE(s.Set("k", "AB3C", 300s));
  EXPECT_EQ(s.Get("k"), "AB3C");
  ASSERT_TRUE(s.Set("k", "ZZZZ", 300s));  // a key set again is replaced
  EXPECT_EQ(s.Get("k"), "ZZZZ");
  s.Delete("k");
  EXPECT_FALSE(s.Get("k"));

  ASSERT_TRUE(s.Set("old", "AAAA", 300s));
  clock.now += 300s;
  EXPECT_EQ(s.Get("old"), "AAAA");  // the last second of its life
  clock.now += 1s;
  EXPECT_FALSE(s.Get("old"));  // 301 s: gone although no sweep ran
  EXPECT_EQ(s.size(), 0u);     // and the expired entry was deleted
}

TEST(CaptchaStore, SweepDropsOnlyExpiredCodes) {
  FakeClock clock;
  CaptchaStore s(100, clock.fn());
  ASSERT_TRUE(s.Set("a", "AAAA", 300s));
  clock.now += 200s;
  ASSERT_TRUE(s.Set("b", "BBBB", 300s));
  clock.now += 101s;
  EXPECT_EQ(s.sweep_expired(), 1u);
  EXPECT_FALSE(s.Get("a"));
  EXPECT_EQ(s.Get("b"), "BBBB");
}

// A full store makes room rather than refuse: the oldest code of the heaviest block of the
// heaviest prefix gives way, so the codes a flood pushes out are its own.
TEST(CaptchaStore, AFullStoreTakesRoomFromTheHeaviest) {
  FakeClock clock;
  CaptchaStore s(6, clock.fn(), 3, 100);
  ASSERT_TRUE(s.Set("v1", "AAAA", 300s, "203.0.113.1"));  // a visitor of another network
  for (const char* k : {"a1", "a2", "a3"}) ASSERT_TRUE(s.Set(k, "AAAA", 300s, "198.51.100.7"));
  for (const char* k : {"b1", "b2"}) ASSERT_TRUE(s.Set(k, "AAAA", 300s, "198.51.100.8"));
  EXPECT_TRUE(s.Set("b1", "BBBB", 300s, "198.51.100.8"));  // replacing needs no room
  EXPECT_EQ(s.size(), 6u);
  ASSERT_TRUE(s.Set("v2", "AAAA", 300s, "192.0.2.1"));  // full: a1 gives way
  EXPECT_FALSE(s.Get("a1"));
  ASSERT_TRUE(s.Set("v3", "AAAA", 300s, "192.0.2.2"));  // now a and b tie in 198.51.100.0/24
  ASSERT_TRUE(s.Set("v4", "AAAA", 300s, "192.0.2.3"));
  EXPECT_EQ(s.size(), 6u);
  for (const char* k : {"v1", "v2", "v3", "v4"}) EXPECT_TRUE(s.Get(k)) << k;
  // 192.0.2.0/24 is now the heaviest prefix: one of its codes goes next.
  ASSERT_TRUE(s.Set("v5", "AAAA", 300s, "203.0.113.2"));
  EXPECT_EQ(!s.Get("v2") + !s.Get("v3") + !s.Get("v4"), 1);
  EXPECT_TRUE(s.Get("v1"));
  EXPECT_EQ(s.size(), 6u);
  clock.now += 301s;
  EXPECT_TRUE(s.Set("d", "DDDD", 300s));  // expired codes are dropped first
  EXPECT_EQ(s.size(), 1u);
}

// A prefix (an IPv6 /48, an IPv4 /24) holds at most its share: a new code of a full prefix takes
// the place of the oldest code of that prefix's heaviest block, and other prefixes keep theirs.
TEST(CaptchaStore, APrefixHoldsAtMostItsShare) {
  FakeClock clock;
  CaptchaStore s(100, clock.fn(), 3, 4);
  ASSERT_TRUE(s.Set("o", "AAAA", 300s, "2001:db8:2::1"));
  for (const char* k : {"a1", "a2", "a3"}) ASSERT_TRUE(s.Set(k, "AAAA", 300s, "2001:db8:1:a::1"));
  ASSERT_TRUE(s.Set("b1", "AAAA", 300s, "2001:db8:1:b::1"));
  ASSERT_TRUE(s.Set("c1", "AAAA", 300s, "2001:db8:1:c::1"));  // the /48 is full: a1 gives way
  EXPECT_FALSE(s.Get("a1"));
  ASSERT_TRUE(s.Set("d1", "AAAA", 300s, "2001:db8:1:d::1"));
  EXPECT_FALSE(s.Get("a2"));
  for (const char* k : {"o", "a3", "b1", "c1", "d1"}) EXPECT_TRUE(s.Get(k)) << k;
  EXPECT_EQ(s.size(), 5u);
  for (const char* k : {"x1", "x2", "x3"}) ASSERT_TRUE(s.Set(k, "AAAA", 300s, "192.0.2.1"));
  ASSERT_TRUE(s.Set("y1", "AAAA", 300s, "192.0.2.200"));
  ASSERT_TRUE(s.Set("z1", "AAAA", 300s, "192.0.2.99"));  // the /24 is full: x1 gives way
  EXPECT_FALSE(s.Get("x1"));
  EXPECT_TRUE(s.Get("y1"));
  EXPECT_EQ(s.size(), 9u);
}

TEST(CaptchaStore, EachClientHoldsAtMostItsShare) {
  FakeClock clock;
  CaptchaStore s(100, clock.fn(), 2);
  ASSERT_TRUE(s.Set("a1", "AAAA", 300s, "203.0.113.9"));
  ASSERT_TRUE(s.Set("a2", "AAAA", 300s, "203.0.113.9"));
  EXPECT_FALSE(s.Set("a3", "AAAA", 300s, "203.0.113.9"));
  EXPECT_TRUE(s.Set("a2", "BBBB", 300s, "203.0.113.9"));   // replacing its own code needs no share
  EXPECT_TRUE(s.Set("b1", "AAAA", 300s, "203.0.113.10"));  // another client is not affected
  // Addresses of one IPv6 /64 are one client, brackets or not.
  ASSERT_TRUE(s.Set("c1", "AAAA", 300s, "[2001:db8:1:2::1]"));
  ASSERT_TRUE(s.Set("c2", "AAAA", 300s, "2001:db8:1:2:ffff::9"));
  EXPECT_FALSE(s.Set("c3", "AAAA", 300s, "2001:db8:1:2::3"));
  EXPECT_TRUE(s.Set("d1", "AAAA", 300s, "2001:db8:1:3::1"));
  // A code checked (or expired) gives its share back.
  EXPECT_TRUE(VerifyAndConsumeCaptcha(s, "a1", "aaaa"));
  EXPECT_TRUE(s.Set("a3", "AAAA", 300s, "203.0.113.9"));
  clock.now += 301s;
  EXPECT_TRUE(s.Set("c3", "AAAA", 300s, "2001:db8:1:2::3"));
  EXPECT_EQ(s.size(), 1u);
}

TEST(CaptchaCodes, AlphabetLengthAndKeys) {
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    auto c = GenerateCaptchaCode(4);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 4u);
    for (char ch : *c) {
      EXPECT_NE(kCaptchaAlphabet.find(ch), std::string_view::npos) << ch;
      seen.insert(ch);
    }
  }
  EXPECT_EQ(seen.size(), 32u);  // 1600 draws reach every character
  for (char banned : {'2', '5', 'I', 'O'}) EXPECT_FALSE(seen.count(banned)) << banned;
  EXPECT_EQ(GenerateCaptchaCode(0)->size(), 4u);
  EXPECT_EQ(GenerateCaptchaCode(-3)->size(), 4u);
  EXPECT_EQ(GenerateCaptchaCode(6)->size(), 6u);

  auto k1 = NewCaptchaKey(), k2 = NewCaptchaKey();
  ASSERT_TRUE(k1 && k2);
  EXPECT_TRUE(std::regex_match(*k1, std::regex("[0-9a-f]{32}"))) << *k1;
  EXPECT_NE(*k1, *k2);
}

TEST(CaptchaVerify, EachCodeChecksOnce) {
  CaptchaStore s;
  struct Case {
    const char* what;
    const char* key;
    const char* answer;
    bool ok;
    bool consumed;  // the stored code is gone afterwards
  } cases[] = {
      {"exact answer", "k", "AB3C", true, true},  {"lower case and spaces", "  k ", " ab3c  ", true, true},
      {"wrong answer", "k", "AB3D", false, true}, {"empty answer", "k", "   ", false, false},
      {"empty key", "", "AB3C", false, false},    {"unknown key", "other", "AB3C", false, false},
  };
  for (const auto& c : cases) {
    s.Set("k", "AB3C", 300s);
    EXPECT_EQ(VerifyAndConsumeCaptcha(s, c.key, c.answer), c.ok) << c.what;
    EXPECT_EQ(!s.Get("k").has_value(), c.consumed) << c.what;
  }
  // A wrong answer used the code up: the right one fails afterwards.
  s.Set("k", "AB3C", 300s);
  EXPECT_FALSE(VerifyAndConsumeCaptcha(s, "k", "XXXX"));
  EXPECT_FALSE(VerifyAndConsumeCaptcha(s, "k", "AB3C"));
}

TEST(CaptchaVerify, OfTwoRacingChecksOnlyOneWins) {
  CaptchaStore s;
  for (int round = 0; round < 200; ++round) {
    std::string key = "k" + std::to_string(round);
    s.Set(key, "AB3C", 300s);
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    auto check = [&] {
      while (!go) std::this_thread::yield();
      if (VerifyAndConsumeCaptcha(s, key, "AB3C")) ++wins;
    };
    std::thread a(check), b(check);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(wins, 1) << round;
  }
}

// ---- the picture ---------------------------------------------------------------------------

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> pix;
  Rgba at(int x, int y) const {
    const uint8_t* q = pix.data() + (static_cast<size_t>(y) * w + x) * 4;
    return {q[0], q[1], q[2], q[3]};
  }
};

Decoded decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  auto bytes = util::base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!bytes || !png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) {
    ADD_FAILURE() << "not a PNG";
    return d;
  }
  img.format = PNG_FORMAT_RGBA;
  d.w = static_cast<int>(img.width);
  d.h = static_cast<int>(img.height);
  d.pix.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, d.pix.data(), 0, nullptr));
  return d;
}

int cells_set(std::string_view code) {
  int n = 0;
  for (char c : code)
    for (uint8_t row : detail::block_glyph_rows(c)) n += std::popcount(row);
  return n;
}

// Points the font search at a fresh directory, as both the project root and the working
// directory, for one scope; the cached font is forgotten on the way in and out.
class FontPlace {
 public:
  FontPlace() : old_cwd_(std::filesystem::current_path()) {
    core::SetProjectRoot(dir.str());
    std::filesystem::current_path(dir.path());
    detail::reset_font_cache();
  }
  ~FontPlace() {
    std::filesystem::current_path(old_cwd_);
    core::SetProjectRoot("");
    detail::reset_font_cache();
  }
  void copy_system_font(const std::string& rel) {
    auto bytes = util::read_file(kSystemFont);
    ASSERT_TRUE(bytes) << "fonts-dejavu-core is missing (run scripts/setup)";
    dir.write(rel, *bytes);
  }
  test::TempDir dir;

 private:
  std::filesystem::path old_cwd_;
};

TEST(CaptchaGlyphs, BlockGlyphsFollowTheTable) {
  using Rows = std::array<uint8_t, 5>;
  EXPECT_EQ(detail::block_glyph_rows('A'), (Rows{2, 5, 7, 5, 5}));
  EXPECT_EQ(detail::block_glyph_rows('z'), (Rows{7, 1, 2, 4, 7}));  // looked up upper-cased
  EXPECT_EQ(detail::block_glyph_rows('Q'), detail::block_glyph_rows('0'));
  EXPECT_EQ(detail::block_glyph_rows('#'), detail::block_glyph_rows('0'));  // the hollow box
  // Every code character other than Q has a shape of its own.
  std::set<Rows> shapes;
  for (char c : kCaptchaAlphabet) {
    if (c == 'Q') continue;
    EXPECT_TRUE(shapes.insert(detail::block_glyph_rows(c)).second) << c;
  }

  Picture p(20, 30);
  p.fill({0, 0, 0, 0});
  detail::drawCaptchaChar(p, '4', 1, 2, 5, detail::kCaptchaInk);  // rows 5 5 7 1 1
  const char* want[] = {"X.X", "X.X", "XXX", "..X", "..X"};
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 3; ++c)
      for (int d = 0; d < 25; ++d) {
        bool ink = p.at(1 + 5 * c + d % 5, 2 + 5 * r + d / 5) == detail::kCaptchaInk;
        ASSERT_EQ(ink, want[r][c] == 'X') << "row " << r << " col " << c;
      }
  EXPECT_EQ(p.at(0, 2), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(p.at(16, 2), (Rgba{0, 0, 0, 0}));
}

TEST(CaptchaGlyphs, LineIncludesBothEnds) {
  Picture p(10, 10);
  detail::drawCaptchaLine(p, 7, 1, 1, 4, detail::kCaptchaInk);
  int n = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) n += p.at(x, y) == detail::kCaptchaInk;
  EXPECT_EQ(n, 7);  // one pixel per column from x 1 to 7
  EXPECT_EQ(p.at(7, 1), detail::kCaptchaInk);
  EXPECT_EQ(p.at(1, 4), detail::kCaptchaInk);
}

TEST(CaptchaImage, WithoutAFontTheCodeIsDrawnInBlocks) {
  FontPlace place;
  LogCapture log;
  const std::string code = "W7KX";
  auto url = GenerateCaptchaImage(code);
  ASSERT_TRUE(url) << url.error().message;
  Decoded d = decode_data_url(*url);
  ASSERT_EQ(d.w, 160);
  ASSERT_EQ(d.h, 60);
  EXPECT_EQ(log.count("[captcha] font load failed: 无法加载字体文件 static/fonts/, fallback"), 1u);
  // Every later picture falls back the same way without another line.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(GenerateCaptchaImage(code));
  EXPECT_EQ(log.count("[captcha] font load failed"), 1u);

  // Only block glyphs use the ink colour exactly (the lines' blue is always another shade), and
  // they lie in the band the layout gives them: x from 37, y from 16, 23 pixels apart.
  int ink = 0, min_x = 999, max_x = -1, min_y = 999, max_y = -1, background = 0;
  for (int y = 0; y < d.h; ++y)
    for (int x = 0; x < d.w; ++x) {
      Rgba c = d.at(x, y);
      if (c == detail::kCaptchaBackground) ++background;
      if (c != detail::kCaptchaInk) continue;
      ++ink;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  EXPECT_EQ(ink, 25 * cells_set(code));
  EXPECT_GE(min_x, 37);
  EXPECT_LE(max_x, 37 + 3 * 23 + 2 + 14);
  EXPECT_GE(min_y, 16);
  EXPECT_LE(max_y, 18 + 24);
  EXPECT_GT(background, 160 * 60 / 2);
}

TEST(CaptchaImage, TheFontDrawsAntiAliasedText) {
  FontPlace place;
  place.copy_system_font("static/fonts/consolas.ttf");
  LogCapture log;
  auto url = GenerateCaptchaImage("AB3C");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(log.lines().size(), 0u);
  Decoded d = decode_data_url(*url);
  // Anti-aliased glyphs leave blended shades of the ink, which block glyphs never do.
  int partial = 0, solid = 0;
  for (int y = 0; y < d.h; ++y)
    for (int x = 0; x < d.w; ++x) {
      Rgba c = d.at(x, y);
      if (c == detail::kCaptchaInk) ++solid;
      if (c.a == 255 && c != detail::kCaptchaInk && c != detail::kCaptchaBackground) ++partial;
    }
  EXPECT_GT(solid, 100);
  EXPECT_GT(partial, 20);
}

TEST(CaptchaImage, FontSearchOrderAndFailures) {
  {
    // An empty file is passed over; the second name is used.
    FontPlace place;
    place.dir.write("static/fonts/consolas.ttf", "");
    place.copy_system_font("static/fonts/lsansdi.ttf");
    EXPECT_TRUE(detail::loadFont());
  }
  {
    // A file that does not parse ends the search, and the picture falls back to blocks.
    FontPlace place;
    place.dir.write("static/fonts/consolas.ttf", "not a font");
    place.copy_system_font("static/fonts/lsansdi.ttf");
    auto f = detail::loadFont();
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message.starts_with("解析字体失败: ")) << f.error().message;
    LogCapture log;
    ASSERT_TRUE(GenerateCaptchaImage("AB3C"));
    EXPECT_EQ(log.count("[captcha] font load failed: 解析字体失败: "), 1u);
    // The failure is not cached: a good file is found by the next picture.
    place.copy_system_font("static/fonts/consolas.ttf");
    EXPECT_TRUE(detail::loadFont());
  }
  {
    FontPlace place;
    auto c = detail::font_candidates();
    std::vector<std::string> want = {place.dir.str() + "/static/fonts/consolas.ttf",
                                     place.dir.str() + "/static/fonts/lsansdi.ttf",
                                     "static/fonts/consolas.ttf",
                                     "static/fonts/lsansdi.ttf",
                                     "./static/fonts/consolas.ttf",
                                     "./static/fonts/lsansdi.ttf"};
    EXPECT_EQ(c, want);
  }
}

// The PNG gives back every pixel as drawn: through a palette when the picture has at most 256
// colours (as nearly every captcha has), as RGBA when it has more.
TEST(CaptchaImage, ThePngKeepsEveryPixel) {
  struct Case {
    const char* what;
    int colours;
    uint8_t colour_type;  // of the PNG's header
  };
  for (const Case& c :
       {Case{"a few colours", 7, 3}, Case{"256 colours", 256, 3}, Case{"300 colours", 300, 6}}) {
    Picture p(40, 30);
    p.fill(detail::kCaptchaBackground);
    for (int i = 0; i < c.colours - 1; ++i)
      p.set(i % 40, i / 40,
            {static_cast<uint8_t>(i), static_cast<uint8_t>(i / 2), 7, static_cast<uint8_t>(i % 200 + 1)});
    auto png = detail::encode_png(p);
    ASSERT_TRUE(png) << c.what;
    EXPECT_EQ(static_cast<uint8_t>((*png)[25]), c.colour_type) << c.what;
    Decoded d = decode_data_url("data:image/png;base64," + util::base64_encode(*png));
    EXPECT_EQ(d.pix, p.pix) << c.what;
  }
}

// The face is shared by every request: glyphs drawn by many threads at once come out exactly as
// drawn alone.
TEST(CaptchaImage, ConcurrentDrawingMatchesSerialDrawing) {
  FontPlace place;
  place.copy_system_font("static/fonts/consolas.ttf");
  auto font = detail::loadFont();
  ASSERT_TRUE(font);
  const std::string chars(kCaptchaAlphabet);
  std::vector<Picture> reference;
  for (char c : chars) {
    Picture p(40, 50);
    ASSERT_TRUE(detail::draw_font_char(**font, p, c, 5, 40, detail::kCaptchaInk));
    reference.push_back(std::move(p));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        size_t n = (static_cast<size_t>(t) * 7 + i) % chars.size();
        Picture p(40, 50);
        if (!detail::draw_font_char(**font, p, chars[n], 5, 40, detail::kCaptchaInk) ||
            p.pix != reference[n].pix)
          ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

// ---- GET /api/captcha ----------------------------------------------------------------------

class CaptchaAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAccountsRoutes(server.router);
    server.start();
  }
  test::TestServer server;
};

TEST_F(CaptchaAPI, AnswersKeyAndPictureAndStoresTheCode) {
  auto r = server.get("/api/captcha");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->header("Cache-Control"), "no-store");
  ASSERT_TRUE(r->body.ends_with("}\n"));
  EXPECT_TRUE(r->body.starts_with("{\"image\":\"data:image/png;base64,")) << r->body.substr(0, 60);
  auto j = util::json_parse(r->body);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 3u);
  EXPECT_EQ((*j)["success"], true);
  std::string key = (*j)["key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}")));
  Decoded d = decode_data_url((*j)["image"]);
  EXPECT_EQ(d.w, 160);
  EXPECT_EQ(d.h, 60);

  auto code = GetCaptchaStore().Get(key);
  ASSERT_TRUE(code);
  EXPECT_TRUE(VerifyAndConsumeCaptcha(key, *code));
  EXPECT_FALSE(VerifyAndConsumeCaptcha(key, *code));  // a replayed key fails

  auto head = server.request("HEAD", "/api/captcha");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Cache-Control"), "no-store");
}

// One client flooding the API is refused once it holds its share; everyone else still gets codes.
TEST_F(CaptchaAPI, OneClientCannotTakeTheStore) {
  const test::HeaderList flooder = {{"X-Forwarded-For", "192.0.2.77"}};
  int refused = 0;
  for (size_t i = 0; i < kCaptchaPerClientCap + 5; ++i) {
    auto r = server.request("GET", "/api/captcha", flooder);
    ASSERT_TRUE(r);
    if (r->status == 429) ++refused;
  }
  EXPECT_EQ(refused, 5);
  auto other = server.request("GET", "/api/captcha", {{"X-Forwarded-For", "192.0.2.78"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

// A flood from many blocks of one network, or from many networks, never keeps a fresh visitor
// from a code: 64 codes from each of 1,600 client blocks (as many as fill the store when every
// block holds its share), then the API over the socket.
TEST_F(CaptchaAPI, AFloodOfManyBlocksLeavesRoomForAFreshVisitor) {
  struct Case {
    const char* what;
    std::function<std::string(int)> flooder;  // the address of the i-th block
    const char* visitor;
  };
  const Case cases[] = {
      {"IPv6 /64s of one /53", [](int i) { return util::sprintf("2001:db8:0:%x::%x", i, i + 1); },
       "2001:db8:ffff:1::9"},
      {"IPv4 addresses of a hundred /24s",
       [](int i) { return util::sprintf("10.%d.%d.%d", i / 16 / 256, i / 16 % 256, i % 16 + 1); },
       "203.0.113.50"},
  };
  CaptchaStore& store = GetCaptchaStore();
  for (const auto& c : cases) {
    const int blocks = 1600;
    auto flood = [&](int rounds) {
      for (int i = 0; i < blocks; ++i)
        for (int n = 0; n < rounds; ++n)
          (void)store.Set(util::sprintf("%s-%d-%d", c.what, i, n), "AAAA", 300s, c.flooder(i));
    };
    flood(static_cast<int>(kCaptchaPerClientCap));
    EXPECT_LE(store.size(), kCaptchaStoreCap) << c.what;
    // The flood goes on over the socket (a block that holds its share is refused).
    for (int i = 0; i < 5; ++i) {
      auto r = server.request("GET", "/api/captcha", {{"X-Forwarded-For", c.flooder(blocks - 1)}});
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->status == 200 || r->status == 429) << c.what << ": " << r->status;
    }
    auto fresh = server.request("GET", "/api/captcha", {{"X-Forwarded-For", c.visitor}});
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->status, 200) << c.what << ": " << fresh->body;
    auto j = util::json_parse(fresh->body);
    ASSERT_TRUE(j);
    const std::string key = (*j)["key"];
    // More of the flood pushes out its own codes, not the visitor's.
    flood(2);
    EXPECT_TRUE(store.Get(key).has_value()) << c.what;
    EXPECT_LE(store.size(), kCaptchaStoreCap) << c.what;
  }
}

}  // namespace
}  // namespace zb::accounts
