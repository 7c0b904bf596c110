/*
 * Tests the translation catalog loader against a temporary language directory. Each test writes
 * JSON packs with put, points set_language_dir at the directory, calls InitLocales, then queries
 * TL, TpL, TfL and the pack helpers. The tests cover the merge order of a locale's files and the
 * fallback to "en" and then to the key. They also cover formatted output, load failure when the
 * fallback pack is missing or malformed, tag normalisation, and pack labels and flags.
 */
#include "core/i18n.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zb::core {
namespace {

namespace fs = std::filesystem;

// A language directory of our own with packs written by each test.
class LanguagePacks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zb-lang-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl must be a writable array. Each test gets its
    // own directory, so packs never leak between tests.
    dir_ = mkdtemp(tmpl);
    set_language_dir(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Parent directories are created first, so nested catalogs such as en/x/y.json can be written.
  void put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string dir_;
};

TEST_F(LanguagePacks, MergeOrderFlatAndFileCatalogs) {
  put("en/common.json", R"({"a":"1","only_common":"c","empty":""})");
  put("en/zz.json", R"({"a":"2"})");
  put("en/x/y.json", R"({"a":"3"})");
  put("zh-cn/common.json", R"({"a":"甲","empty":""})");
  ASSERT_TRUE(InitLocales().has_value());
  // The flat lookup gives "3": of common.json, zz.json and x/y.json, the value from x/y.json is
  // the one that wins in the merged catalog.
  EXPECT_EQ(TL("en", "a"), "3");
  // TpL reads a single file's catalog. "zz.json" and "zz" name the same catalog, and a blank file
  // name falls through to the flat lookup.
  EXPECT_EQ(TpL("en", "common", "a"), "1");
  EXPECT_EQ(TpL("en", "x/y", "a"), "3");
  EXPECT_EQ(TpL("en", "zz.json", "a"), TpL("en", "zz", "a"));
  EXPECT_EQ(TpL("en", " ", "a"), TL("en", "a"));
  // "zh" resolves to the zh-cn pack.
  EXPECT_EQ(TL("zh", "a"), "甲");
  // Missing or empty in the requested locale: the fallback locale's text, else the key.
  EXPECT_EQ(TL("zh-cn", "only_common"), "c");
  // The value is empty in both zh-cn and en, so the key itself comes back. An empty string counts
  // as missing.
  EXPECT_EQ(TL("zh-cn", "empty"), "empty");
  EXPECT_EQ(TL("en", "nope"), "nope");
  // zh-cn has no zz catalog, so the lookup uses en's zz file.
  EXPECT_EQ(TpL("zh-cn", "zz", "a"), "2");
  EXPECT_EQ(TfL("en", "a"), "3");
}

TEST_F(LanguagePacks, FormattedTranslation) {
  put("en/common.json", R"({"sites":"%s has %d sites","pct":"%.1f%%"})");
  ASSERT_TRUE(InitLocales().has_value());
  EXPECT_EQ(TfL("en", "sites", "ann", 2), "ann has 2 sites");
  // A missing argument is rendered as %!d(MISSING) instead of failing.
  EXPECT_EQ(TfL("en", "sites", "ann"), "ann has %!d(MISSING) sites");
  EXPECT_EQ(TfL("en", "pct", 12.34), "12.3%");
}

// Loading fails while no en pack exists. After en is written, it still fails because a value is
// not a string, and the error starts with "i18n: json common.json: ".
TEST_F(LanguagePacks, FallbackPackMustLoad) {
  put("zh-cn/common.json", R"({"a":"b"})");
  auto r = InitLocales();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "i18n: fallback locale \"en\" not loaded");
  put("en/common.json", R"({"a":1})");
  r = InitLocales();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("i18n: json common.json: ", 0), 0u) << r.error().message;
}

// A broken non-fallback pack is skipped without failing the load. fr is still listed as supported
// but not available, while de, which has no JSON file, is not listed.
TEST_F(LanguagePacks, BrokenOtherPackIsSkipped) {
  put("en/common.json", R"({"a":"b"})");
  put("fr/common.json", "{broken");
  put("de/readme.txt", "no json here");
  ASSERT_TRUE(InitLocales().has_value());
  EXPECT_TRUE(LocaleAvailable("en"));
  EXPECT_FALSE(LocaleAvailable("fr"));
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en", "fr"}));
}

TEST_F(LanguagePacks, NormalizeLocale) {
  put("en/common.json", "{}");
  put("fr/common.json", "{}");
  fs::create_directories(fs::path(dir_) / "pt");
  put("pt/sub/x.json", "{}");
  // This directory lies outside the language directory. It lets the test show that a path-like tag
  // is refused even though something exists at that path.
  fs::create_directories(fs::path(dir_) / "../cache");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"EN-US", "en"}, {" ZH-Hans ", "zh-cn"}, {"cn", "zh-cn"}, {"fr", "fr"}, {"FR", "fr"}, {"pt", ""},
      {"de", ""},      {"../cache", ""},       {"x/y", ""},     {"..", ""},   {"", ""}};
  // Tags are trimmed and case-folded. en-US becomes en, and zh variants and "cn" map to zh-cn. pt
  // has only a nested catalog and gives "", and any tag with a slash or dots gives "".
  for (const auto& c : cases) EXPECT_EQ(NormalizeLocale(c.in), c.out) << c.in;
  EXPECT_TRUE(LanguagePackExists("en"));
  // NormalizeLocale maps "cn" to zh-cn even though no zh-cn pack exists here.
  EXPECT_FALSE(LanguagePackExists("zh-cn"));  // no pack on disk
}

TEST_F(LanguagePacks, NamesFlagsAndLangAttr) {
  put("en/common.json", R"j({"lang.pack.label":"English (US)"})j");
  put("zh-cn/common.json", R"({"x":"y"})");
  put("zh-cn/cn.svg", "<svg/>");
  put("zh-cn/zh-cn.svg", "<svg/>");
  put("fr/common.json", R"({"x":"y"})");
  put("fr/b.SVG", "<svg/>");
  put("fr/a.txt", "");
  ASSERT_TRUE(InitLocales().has_value());
  EXPECT_EQ(LanguagePackNativeName("en"), "English (US)");
  // A pack without its own label shows the fallback pack's label.
  EXPECT_EQ(LanguagePackNativeName("zh-cn"), "English (US)");
  EXPECT_EQ(LanguagePackNativeName("nope"), "");
  // zh-cn has both cn.svg and zh-cn.svg, and cn.svg is chosen. The .SVG extension matches
  // regardless of case, a.txt is ignored, and en with no SVG gets "".
  EXPECT_EQ(LangPackFlagIconURL("zh-cn"), "/language/zh-cn/cn.svg");
  EXPECT_EQ(LangPackFlagIconURL("fr"), "/language/fr/b.SVG");
  EXPECT_EQ(LangPackFlagIconURL("en"), "");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "en"}, {"en-gb", "en"}, {"zh", "zh-CN"}, {"pt-br", "pt-BR"}, {"de-at-x", "de-at-x"}};
  // An empty tag gives en, and en regions are dropped. zh becomes zh-CN, pt-br gets an upper-case
  // region, and a three-part tag is returned as given.
  for (const auto& c : cases) EXPECT_EQ(HTMLLangAttr(c.in), c.out) << c.in;
}

TEST(Translation, BeforeLoadReturnsKey) {
  // The threadsafe style runs the statement in a freshly started child process. There InitLocales
  // has not been called in this test, so T must return the key.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(T("some.key") == "some.key" ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zb::core
