/*
 * Checks the brand layer: the active brand as built, a second brand whose defaults come from
 * normalizeBrandDefaults, how Brand normalises codes, teams and addresses from BrandSettings, how
 * AppendUTMSource rewrites addresses, and the product-detail and hub addresses. Most cases build
 * their own Brand values; ProductDetailAndHub changes the process-wide official brand and sets it
 * back before its last checks.
 */
#include "core/brand.h"

#include <gtest/gtest.h>

namespace zb::core {
namespace {

// The code is padded and upper-case on purpose, so the next test shows it is trimmed and lowered;
// name, team and locale start as the first brand's values.
Brand second_brand_defaults() {
  BrandSettings s;
  s.product_code = " KOLVANE ";
  s.product_name = "Zembrite";
  s.brand_team = "Torvandix Team";
  s.default_locale = "en";
  s.build_version = "1.2.3";
  return Brand(normalizeBrandDefaults(s));
}

TEST(Brand, FirstBrandAsBuilt) {
  const Brand& b = active_brand();
  EXPECT_FALSE(b.IsKolvane());
  EXPECT_EQ(b.GetProductCode(), "zembrite");
  EXPECT_EQ(b.GetProductName(), "Zembrite");
  EXPECT_EQ(b.GetProductDisplayName(), "Zembrite");
  EXPECT_EQ(b.GetBrandTeam(), "Torvandix Team");
  EXPECT_EQ(b.GetDefaultLocale(), "en");
  EXPECT_EQ(b.GetGeneratorMeta(), "Zembrite (" + b.GetBrandHost() + ")");
  EXPECT_EQ(b.stock_site_name(), "Zembrite");
}

// Only the code points at the second brand, yet name, team, locale and site name all come out as
// that brand's values.
TEST(Brand, SecondBrandReplacesFirstBrandValues) {
  Brand b = second_brand_defaults();
  EXPECT_TRUE(b.IsKolvane());
  EXPECT_EQ(b.GetProductCode(), "kolvane");
  EXPECT_EQ(b.GetProductName(), "Kelvoranth");
  EXPECT_EQ(b.GetProductDisplayName(), "Kelvoranth(kolvane)");
  EXPECT_EQ(b.GetBrandTeam(), "Varnok");
  EXPECT_EQ(b.GetBrandName(), "Varnok");
  EXPECT_EQ(b.GetDefaultLocale(), "zh-cn");
  EXPECT_EQ(b.stock_site_name(), "Kelvoranth(Kolvane)");
  EXPECT_NE(b.GetBrandURL(), active_brand().GetBrandURL());
}

// An unknown product code falls back to the first brand's code; a team is trimmed; the brand URL
// loses its trailing slash, and its host drops scheme and path.
TEST(Brand, CodesAndTeams) {
  EXPECT_TRUE(is_kolvane_code("kolzembrite"));
  EXPECT_FALSE(is_kolvane_code("other"));
  BrandSettings s;
  s.product_code = "something-else";
  Brand b(s);
  EXPECT_EQ(b.GetProductCode(), "zembrite");
  s.brand_team = " Acme Labs ";
  EXPECT_EQ(Brand(s).GetBrandTeam(), "Acme Labs");
  s.brand_team = "Torvandix";
  EXPECT_EQ(Brand(s).GetBrandTeam(), "Torvandix Team");
  s.brand_url = "http://maker.example/path/";
  EXPECT_EQ(Brand(s).GetBrandHost(), "maker.example");
  EXPECT_EQ(Brand(s).GetBrandURL(), "http://maker.example/path");
}

// An old utm_source is replaced and query keys come out sorted; the source is lower-cased with
// spaces as "+"; a blank address gives ""; an empty source only strips trailing slashes.
TEST(Brand, AppendUTMSource) {
  struct Case {
    const char* addr;
    const char* src;
    const char* out;
  } cases[] = {
      {"https://maker.example", "Zembrite", "https://maker.example/?utm_source=zembrite"},
      {"https://maker.example/p?utm_source=old&b=2&a=1", "new",
       "https://maker.example/p?a=1&b=2&utm_source=new"},
      {"  ", "x", ""},
      {"https://maker.example///", "", "https://maker.example"},
      {"maker.example/x/", "a b", "maker.example/x/?utm_source=a+b"},
      {"maker.example/x?y=1", "z", "maker.example/x?y=1&utm_source=z"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendUTMSource(c.addr, c.src), c.out) << c.addr;
}

// SetOfficialBrand is process-wide, so the first brand and its URL are restored before the last
// checks and before later tests run.
TEST(Brand, ProductDetailAndHub) {
  std::string url = GetProductDetailURL();
  EXPECT_EQ(url, GetBrandURL() + "/product-detail?id=zembrite&utm_source=zembrite");
  SetOfficialBrand("Kolvane", "");
  std::string second = officialHubBaseURL();
  SetOfficialBrand("zembrite", GetBrandURL());
  EXPECT_NE(officialHubBaseURL(), second);
  EXPECT_EQ(configured_product_code(), "zembrite");
}

}  // namespace
}  // namespace zb::core
