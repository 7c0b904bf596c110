/*
 * Tests the public page texts. It covers which page stems are known and how packaged text,
 * fallback-language text and an editor's overlay under cache/public_pages merge. It also covers
 * how brand placeholders are filled and what SanitizePublicPageHTML refuses. PageTextFiles writes
 * its own small language packs so each test controls every file read. ShippedPages reads the
 * installation's packs through the fixture's linked language folder. Overlays are saved and
 * deleted through SavePublicPageOverlay and DeletePublicPageOverlay, and their refusals are
 * checked by message.
 */
#include "public/page_texts.h"

#include <gtest/gtest.h>

#include "core/brand.h"
#include "core/build_settings.h"
#include "public/custom_pages.h"
#include "public_fixture.h"
#include "util/html.h"
#include "util/strings.h"

namespace zb::pub {
namespace {

using testing::PublicProject;

// Language packs of the test's own: en and zh-cn with page files written per test.
class PageTextFiles : public PublicProject {
 protected:
  // The fixture's locale setup is redone with the language folder moved to packs, so only en,
  // zh-cn and de exist. de has an empty common file, so it is a language folder that translates
  // nothing.
  void SetUp() override {
    PublicProject::SetUp();
    dir.write("packs/en/common.json", "{\"footer.link_help\":\"Help\"}");
    dir.write("packs/zh-cn/common.json", "{\"footer.link_help\":\"帮助\"}");
    dir.write("packs/de/common.json", "{}");
    core::set_language_dir(dir.str() + "/packs");
    ASSERT_TRUE(core::InitLocales().has_value());
  }
  // Packaged page text lives at packs/<locale>/public/<stem>.json. overlay writes the editor's
  // copy at cache/public_pages/<locale>/<stem>.json, the path PublicPageOverlayPath returns.
  void pack(const std::string& locale, const std::string& stem, const std::string& json) {
    dir.write("packs/" + locale + "/public/" + stem + ".json", json);
  }
  void overlay(const std::string& locale, const std::string& stem, const std::string& json) {
    dir.write("cache/public_pages/" + locale + "/" + stem + ".json", json);
  }
};

// Built-in stems are trimmed but not lower-cased, so " help " is known and "Help" is not. A custom
// page becomes known once created, and its lookup ignores letter case. An unknown stem routes to
// "/". The overlay path lower-cases the locale, and a stem containing ".." gives an empty path.
TEST_F(PageTextFiles, KnownStems) {
  EXPECT_TRUE(IsPublicPageOverlayStem(" help "));
  EXPECT_FALSE(IsPublicPageOverlayStem("Help"));
  EXPECT_FALSE(IsPublicPageOverlayStem("pricing"));
  ASSERT_TRUE(CreateCustomPublicPage("pricing", "", "en").has_value());
  EXPECT_TRUE(IsPublicPageOverlayStem(" Pricing "));
  EXPECT_EQ(PublicPageRoutePath(" help "), "/help");
  EXPECT_EQ(PublicPageRoutePath("nope"), "/");
  EXPECT_EQ(PublicPageOverlayPath("EN", "help"), "cache/public_pages/en/help.json");
  EXPECT_EQ(PublicPageOverlayPath("en", "../x"), "");
}

// Each visitor row traces the merge. A language's own non-blank values win, and blank ones are
// filled from en, the fallback language. A language with no pack, such as fr, gets en's values
// whole.
TEST_F(PageTextFiles, MergeRules) {
  pack("en", "help", R"({"page.title":"Help","page.body":"<p>en body</p>","extra":"kept"})");
  pack("zh-cn", "help", R"({"page.title":"帮助","page.body":"<p>zh body</p>"})");
  pack("de", "help", R"({"page.title":"  ","page.body":"  <p>de</p>  "})");
  struct Case {
    const char* locale;
    const char* title;
    const char* body;
  } visitor[] = {
      {"en", "Help", "<p>en body</p>"},
      {"zh-cn", "帮助", "<p>zh body</p>"},
      // A blank title is filled from the fallback language (trimmed); a body that is not blank
      // keeps its white space.
      {"de", "Help", "  <p>de</p>  "},
      {"fr", "Help", "<p>en body</p>"},  // no such pack: only the fallback
  };
  for (const auto& c : visitor) {
    auto t = ResolvePublicPageContent(c.locale, "help");
    EXPECT_EQ(t["page.title"], c.title) << c.locale;
    EXPECT_EQ(t["page.body"], c.body) << c.locale;
  }
  // Keys other than title and body survive the merge, and an unknown stem gives an empty map.
  EXPECT_EQ(ResolvePublicPageContent("en", "help")["extra"], "kept");
  EXPECT_TRUE(ResolvePublicPageContent("en", "nope").empty());

  // An overlay wins key by key, even with an empty value.
  overlay("zh-cn", "help", R"({"page.title":"","page.body":"<p>edited</p>"})");
  // EffectivePublicPageContent is the editor's view and keeps the overlay's empty title.
  // ResolvePublicPageContent, the reader's view, fills that blank from the fallback.
  auto editor = EffectivePublicPageContent("zh-cn", "help");
  EXPECT_EQ(editor["page.title"], "");
  EXPECT_EQ(editor["page.body"], "<p>edited</p>");
  auto seen = ResolvePublicPageContent("zh-cn", "help");
  EXPECT_EQ(seen["page.title"], "Help");
  EXPECT_EQ(seen["page.body"], "<p>edited</p>");
  // Only zh-cn has an overlay file at this point, so en reports none.
  EXPECT_TRUE(PublicPageOverlayConfigured("zh-cn", "help"));
  EXPECT_FALSE(PublicPageOverlayConfigured("en", "help"));

  // The fallback language's overlay counts for the fallback too.
  overlay("en", "help", R"({"page.title":"Edited help"})");
  // zh-cn's overlay title is blank, so the fallback fills it, and the fallback now takes en's
  // overlay over en's pack.
  EXPECT_EQ(ResolvePublicPageContent("zh-cn", "help")["page.title"], "Edited help");
}

// An overlay text that is the page's packaged text in some language (an earlier editor stored the
// text it showed) reads as left unchanged: each language shows its own packaged text.
TEST_F(PageTextFiles, PackagedTextsStoredInAnOverlayFollowTheReader) {
  pack("en", "help", R"({"page.title":"Help","page.body":"<p>en body</p>"})");
  pack("zh-cn", "help", R"({"page.title":"帮助","page.body":"<p>zh body</p>"})");
  // zh-cn's overlay holds en's packaged title, padded with spaces, and en's packaged body, so both
  // read as unchanged and zh-cn shows its own pack. en's overlay holds zh-cn's packaged title,
  // which gives way to "Help", while its own written body is kept.
  overlay("zh-cn", "help", R"({"page.title":" Help ","page.body":"<p>en body</p>"})");
  overlay("en", "help", R"({"page.title":"帮助","page.body":"<p>written here</p>"})");
  struct Case {
    const char* locale;
    const char* title;
    const char* body;
  } cases[] = {{"zh-cn", "帮助", "<p>zh body</p>"}, {"en", "Help", "<p>written here</p>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Both the reader's and the editor's views must apply the rule.
    for (auto t :
         {ResolvePublicPageContent(c.locale, "help"), EffectivePublicPageContent(c.locale, "help")}) {
      EXPECT_EQ(t["page.title"], c.title);
      EXPECT_EQ(t["page.body"], c.body);
    }
  }
}

// Each broken file reads as the two keys with empty values rather than as an error. The broken
// files are a non-string value, a JSON array, bad JSON and an empty file. In the first case the
// valid title is discarded along with the numeric body.
TEST_F(PageTextFiles, BrokenFilesReadAsEmpty) {
  struct Case {
    const char* content;
  } cases[] = {{R"({"page.title":"T","page.body":3})"}, {"[1,2]"}, {"{not json"}, {""}};
  for (const auto& c : cases) {
    pack("en", "terms", c.content);
    auto t = EffectivePublicPageContent("en", "terms");
    EXPECT_EQ(t.size(), 2u) << c.content;
    EXPECT_EQ(t["page.title"], "") << c.content;
  }
  // A leading byte order mark is skipped before the JSON is parsed.
  pack("en", "terms", "\xEF\xBB\xBF{\"page.title\":\"With mark\"}");
  EXPECT_EQ(EffectivePublicPageContent("en", "terms")["page.title"], "With mark");
}

// The URL and host placeholders are filled in both letter styles, the URL HTML-escaped, while
// {BrandName} stays as text. A paragraph that links the two build hosts, in either order, becomes
// one official link inside a plain <p>. Its line break is collapsed and the text after the links
// dropped. The Chinese sentence ends with a full-width full stop. A paragraph linking another host
// is left as it is.
TEST_F(PageTextFiles, BrandPlaceholders) {
  const std::string link = util::html_escape(core::GetOfficialLinkURL());
  const std::string host = core::GetBrandHost();
  const std::string a = "<a href=\"" + link + "\" rel=\"noopener\" target=\"_blank\">" + host + "</a>";
  const std::string h1 = core::build::kBrand1Host, h2 = core::build::kBrand2Host;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Go to {BrandURL} or {brand_url}", "Go to " + link + " or " + link},
      {"{BrandHost}/{brand_host}", host + "/" + host},
      {"{BrandName} stays", "{BrandName} stays"},
      {"<P class=\"x\">Official site:\n <a href=\"https://a\">" + h1 +
           "</a> (intl) / <a href=\"https://b\">" + h2 + "</a> (cn).</p>",
       "<p>Official site: " + a + ".</p>"},
      {"<p>官网：<a href=\"https://b\">" + h2 + "</a> / <a href=\"https://a\">" + h1 + "</a> 欢迎</p>",
       "<p>官网：" + a + "。</p>"},
      {"<p>Official site: <a href=\"https://a\">other.example</a> (intl)</p>",
       "<p>Official site: <a href=\"https://a\">other.example</a> (intl)</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyBrandPlaceholders(c.in), c.out) << c.in;
}

TEST(PageTextChecks, Table) {
  // Each row pairs a title and body with the expected message, empty when accepted. Checks beyond
  // length: NUL is refused, and event attributes are caught even in plain text like "oneself ="
  // and after references are decoded. Protocols are caught through case, blanks, tabs, line breaks
  // and references. Brackets written as references make no tag, and titles are not examined.
  struct Case {
    std::string title, body, error;
  } cases[] = {
      {std::string(120, 'a'), "", ""},
      {[] {
         // 120 copies of a three-byte UTF-8 character, 360 bytes, pass where 121 ASCII letters
         // fail, so the title limit counts characters. Bodies count bytes: 32768 pass and 32769
         // fail.
         std::string s;
         for (int i = 0; i < 120; ++i) s += "頁";
         return s;
       }(),
       "", ""},
      {std::string(121, 'a'), "", "page title exceeds 120 characters"},
      {"t", std::string(32768, 'b'), ""},
      {"t", std::string(32769, 'b'), "page body exceeds max length (32768 bytes)"},
      {std::string("a\0b", 3), "", "illegal control characters are not allowed"},
      {"t", "<p>ok</p><img src=\"/x.png\" alt=\"\">", ""},
      {"t", "<SCRIPT>alert(1)</SCRIPT>", "forbidden HTML tags are not allowed"},
      {"t", "</BODY >", "forbidden HTML tags are not allowed"},
      // A "<" before a blank makes no tag (a browser shows it as text), nor does "</" before one.
      {"t", "< / body>", ""},
      {"t", "</ body>", ""},
      {"t", "<svg><circle/></svg>", "forbidden HTML tags are not allowed"},
      {"t", "<p onclick=\"x()\">", "inline event attributes are not allowed"},
      {"t", "a word like oneself = fine?", "inline event attributes are not allowed"},
      {"t", "<img src=x o&#110;error=alert(1)>", "inline event attributes are not allowed"},
      {"t", "<img src=x o&#x6E;error&#x3D;alert(1)>", "inline event attributes are not allowed"},
      {"t", "<a href=\"JavaScript :x\">", "javascript:/vbscript: protocols are not allowed"},
      {"t", "<a href=\"&#106;avascript&#58;alert(1)\">", "javascript:/vbscript: protocols are not allowed"},
      {"t", "<a href=\"jav&#x09;ascript:alert(1)\">", "javascript:/vbscript: protocols are not allowed"},
      {"t", "<a href=\"jav\r\nascript:alert(1)\">", "javascript:/vbscript: protocols are not allowed"},
      {"t", "<a href=\"javascript&colon;alert(1)\">", "javascript:/vbscript: protocols are not allowed"},
      {"t", "<a href=\"vbscript:x\">", "javascript:/vbscript: protocols are not allowed"},
      {"t", "<a href=\"data: text/html;base64,xx\">", "data:text/html is not allowed"},
      {"t", "<a href=\"&#100;ata:text/html,x\">", "data:text/html is not allowed"},
      // A bracket written as a reference makes no tag: code shown as text stays allowed.
      {"t", "<pre>&lt;script src=\"/x.js\"&gt;&lt;/script&gt;</pre>", ""},
      {"<script>", "", ""},  // titles are shown escaped and not examined
  };
  for (const auto& c : cases) {
    auto r = SanitizePublicPageHTML(c.title, c.body);
    if (c.error.empty()) {
      // For a row that should pass, the refusal message, if any, is printed to help diagnosis.
      EXPECT_TRUE(r.has_value()) << c.body << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().message, c.error) << c.body;
    }
  }
  // On success the title and body come back trimmed of surrounding white space.
  auto trimmed = SanitizePublicPageHTML("  T  ", "\n<p>b</p>\n");
  EXPECT_EQ(trimmed->title, "T");
  EXPECT_EQ(trimmed->body, "<p>b</p>");
}

class ShippedPages : public PublicProject {};

// The installation's pages can be saved unchanged from the editor, and say something.
TEST_F(ShippedPages, PassTheChecks) {
  // Every built-in stem in en and zh-cn needs a non-blank title and a body over 400 bytes. It must
  // also pass the same checks the editor applies on save.
  for (const char* locale : {"en", "zh-cn"})
    for (auto stem : kBuiltinPageStems) {
      auto t = loadPublicPageLanguageFile(locale, stem);
      EXPECT_FALSE(util::trim(t["page.title"]).empty()) << locale << stem;
      EXPECT_GT(t["page.body"].size(), 400u) << locale << stem;
      auto r = SanitizePublicPageHTML(t["page.title"], t["page.body"]);
      EXPECT_TRUE(r.has_value()) << locale << " " << stem << ": " << (r ? "" : r.error().message);
    }
}

TEST_F(PageTextFiles, SaveAndDeleteOverlays) {
  struct Refusal {
    const char* locale;
    const char* stem;
    const char* error;
  } refusals[] = {{"en", "nope", "invalid public page stem"}, {"xx", "help", "invalid language folder"}};
  for (const auto& c : refusals) {
    auto r = SavePublicPageOverlay(c.locale, c.stem, {{"page.title", "t"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // "zh" resolves to the zh-cn folder. The title is trimmed, the unknown key dropped, and the
  // missing body written as empty, all as two-space-indented JSON.
  ASSERT_TRUE(SavePublicPageOverlay("zh", "help", {{"page.title", " T "}, {"other", "dropped"}}).has_value());
  EXPECT_EQ(read("cache/public_pages/zh-cn/help.json"),
            "{\n  \"page.title\": \"T\",\n  \"page.body\": \"\"\n}");
  // Deleting an overlay that is already gone still succeeds, but an unknown stem fails.
  EXPECT_TRUE(DeletePublicPageOverlay("zh-cn", "help").has_value());
  EXPECT_TRUE(DeletePublicPageOverlay("zh-cn", "help").has_value());  // already gone
  EXPECT_FALSE(DeletePublicPageOverlay("en", "nope").has_value());
}

}  // namespace
}  // namespace zb::pub
