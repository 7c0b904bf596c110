/*
 * Table tests for the logo normalisers. They cover icon classes, colours, shape, the size clamps,
 * image address filtering, and the normalisation of an AppConfig's logo fields together with the
 * effective user logo. Each case gives an input and the exact value expected back.
 */
#include "core/page/logo.h"

#include <gtest/gtest.h>

namespace zb::core {
namespace {

TEST(Logo, Normalisers) {
  // Only a token with a bx-, bxs- or bxl- prefix is kept, lower-cased. A lone "bx", other icon
  // sets, or a token with a quote in it gives "".
  EXPECT_EQ(NormalizeLogoIcon("bx bx-home"), "bx-home");
  EXPECT_EQ(NormalizeLogoIcon(" BXS-Star "), "bxs-star");
  EXPECT_EQ(NormalizeLogoIcon("fa fa-home"), "");
  EXPECT_EQ(NormalizeLogoIcon("a b bxl-github"), "bxl-github");
  EXPECT_EQ(NormalizeLogoIcon("bx-x\" onclick=1"), "");
  // Three hex digits expand to six. An invalid icon colour falls back to #002fa7.
  EXPECT_EQ(NormalizeLogoIconColor("ABC"), "#aabbcc");
  EXPECT_EQ(NormalizeLogoIconColor("#12345"), "#002fa7");
  // An invalid text colour or "Auto" gives "", meaning no colour is set.
  EXPECT_EQ(NormalizeLogoTextColor("#12345"), "");
  EXPECT_EQ(NormalizeLogoTextColor("Auto"), "");
  EXPECT_EQ(NormalizeLogoTextColor("#A0B0C0"), "#a0b0c0");
  EXPECT_EQ(NormalizeLogoIconShape(" Circle "), "circle");
  // Any shape other than circle becomes square.
  EXPECT_EQ(NormalizeLogoIconShape("round"), "square");
  struct Size {
    int64_t in, icon, font;
  } sizes[] = {{0, 28, 16}, {10, 16, 12}, {60, 48, 36}, {20, 20, 20}};
  for (const auto& s : sizes) {
    EXPECT_EQ(logo_icon_size(s.in), s.icon);
    EXPECT_EQ(logo_font_size(s.in), s.font);
  }
  // Surrounding spaces are trimmed. A value that does not parse returns the given default.
  EXPECT_EQ(ParseLogoSizeInt(" 30 ", 28), 30);
  EXPECT_EQ(ParseLogoSizeInt("x", 28), 28);
}

TEST(Logo, ImageAddresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"//cdn.example/logo.png", "https://cdn.example/logo.png"},
      {"https://cdn.example/a.png", "https://cdn.example/a.png"},
      {"/cache/logo/site_logo.PNG", "/cache/logo/site_logo.PNG"},
      {"/cache/logo/other.png", ""},
      {"/cache/logo/site_logo.svg", ""},
      {"javascript:alert(1)", ""},
      {"https://cdn.example/../x.png", ""},
      {"https://cdn.example/a b.png", ""},
      {"/relative.png", ""},
  };
  // A protocol-relative address gains https:. Local addresses are only accepted for the site_logo
  // file under /cache/logo with a raster extension in any case. Other schemes, dot segments,
  // spaces and other relative paths give "".
  for (const auto& c : cases) EXPECT_EQ(NormalizeLogoImageURL(c.in), c.out) << c.in;
  // A user_logo file in the same directory counts too, but a path that climbs out with .. does
  // not.
  EXPECT_TRUE(IsSiteLogoURL("/cache/logo/user_logo.webp"));
  EXPECT_FALSE(IsSiteLogoURL("/cache/logo/../user_logo.webp"));
}

TEST(Logo, EffectiveUserLogoAndLoadNormalisation) {
  AppConfig a;
  a.logo_type = "image";
  a.logo = "javascript:x";
  a.logo_icon_size = 100;
  // The unusable image address turns the logo into text and clears it, and the icon size 100 is
  // cut to 48.
  NormalizeAppLogoFields(a);
  EXPECT_EQ(a.logo_type, "text");
  EXPECT_EQ(a.logo, "");
  EXPECT_EQ(a.logo_icon_size, 48);
  AppConfig b;
  NormalizeAppLogoFields(b);
  EXPECT_EQ(b.logo, "Zembrite");
  EXPECT_EQ(b.logo_icon_color, "#002fa7");
  // A config with only defaults has no user logo, so the effective logo shows the default text.
  EXPECT_FALSE(UserLogoConfigured(&b));
  EffectiveLogo e = EffectiveUserLogo(&b);
  EXPECT_EQ(e.value, "Zembrite");
  b.user_logo_font_size = 20;
  EXPECT_TRUE(UserLogoConfigured(&b));
  e = EffectiveUserLogo(&b);
  // Setting one user logo field counts as configured, and the effective logo then takes its
  // values, empty text included.
  EXPECT_EQ(e.value, "");
  EXPECT_EQ(e.font_size, 20);
  EXPECT_EQ(EffectiveUserLogo(nullptr).icon, "bx-bar-chart-alt-2");
}

}  // namespace
}  // namespace zb::core
