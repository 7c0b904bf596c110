/*
 * Tests the custom public pages and the footer navigation stores. Stems are validated and
 * normalised. Custom pages are created and deleted in cache/site_pages_custom.json along with
 * their per-locale overlays under cache/public_pages, and footer entries are saved to
 * cache/site_pages_nav.json. Footer links, sitemap paths and editable stems merge the five
 * built-in pages with the custom ones in sort order. Loads are cached, so a test that writes a
 * file directly calls detail::reset_caches before reading, and request bindings pick the visitor's
 * locale for labels.
 */
#include "public/custom_pages.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "http/request.h"
#include "public/page_texts.h"
#include "public_fixture.h"

namespace zb::pub {
namespace {

using testing::PublicProject;

class CustomPages : public PublicProject {};

// Stems are trimmed and lowercased before the rules apply, so " About-Us " passes and "Privacy"
// hits the reserved list. A single letter gets the format message, 32 characters pass and 33 do
// not, and a blank stem is reported as required.
TEST_F(CustomPages, StemRules) {
  struct Case {
    std::string stem;
    std::string error;
  } cases[] = {
      {" About-Us ", ""},
      {"a1", ""},
      {"a", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"1abc", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"ab_c", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {std::string(32, 'a'), ""},
      {std::string(33, 'a'), "page stem too long"},
      {"  ", "page stem is required"},
      {"login", "page stem is reserved"},
      {"zembrite", "page stem is reserved"},
      {"Privacy", "page stem is reserved"},
      // The server answers these paths 404 before any page: no page may take them.
      {"database", "page stem is reserved"},
      {"docs-old", "page stem is reserved"},
  };
  for (const auto& c : cases) {
    auto r = ValidateCustomPublicPageStem(c.stem);
    // The error message is streamed only when the check fails, that is, only when r holds an
    // error.
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.stem << ": " << r.error().message;
    else
      EXPECT_EQ(r ? "" : r.error().message, c.error) << c.stem;
  }
  EXPECT_EQ(normalizeCustomStem(" About-Us "), "about-us");
}

// A blank label defaults to the stem, and the first custom page gets sort 60. Creation also writes
// a first overlay whose title is the label and whose body is an empty paragraph.
TEST_F(CustomPages, CreateAndDelete) {
  ASSERT_TRUE(CreateCustomPublicPage(" About-Us ", "", "").has_value());
  auto list = LoadSitePagesCustom();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Stem, "about-us");
  EXPECT_EQ(list[0].Label, "about-us");
  EXPECT_EQ(list[0].Sort, 60);
  EXPECT_EQ(CustomPublicPageLabel("ABOUT-US"), "about-us");
  // The first overlay, in the page fallback language when no locale was given.
  EXPECT_EQ(EffectivePublicPageContent("en", "about-us")["page.title"], "about-us");
  EXPECT_EQ(EffectivePublicPageContent("en", "about-us")["page.body"], "<p></p>");
  // Five built-in links plus the new page, which sorts last.
  auto links = ResolveFooterNavLinks();
  ASSERT_EQ(links.size(), 6u);
  EXPECT_EQ(links.back().Label, "about-us");
  EXPECT_EQ(links.back().URL, "/about-us");

  ASSERT_TRUE(SavePublicPageOverlay("zh-cn", "about-us", {{"page.title", "关于我们"}}).has_value());
  // Deleting removes the page's overlay in every locale, including the zh-cn one saved after
  // creation. A second delete fails, and so does deleting a built-in stem.
  ASSERT_TRUE(DeleteCustomPublicPage("about-us").has_value());
  EXPECT_FALSE(IsCustomPublicPageStem("about-us"));
  EXPECT_FALSE(exists("cache/public_pages/en/about-us.json"));
  EXPECT_FALSE(exists("cache/public_pages/zh-cn/about-us.json"));
  EXPECT_EQ(ResolveFooterNavLinks().size(), 5u);
  auto again = DeleteCustomPublicPage("about-us");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "not a custom page");
  EXPECT_EQ(DeleteCustomPublicPage("help").error().message, "not a custom page");
}

// With sort 200 already in the file, the next page gets 210, ten above the highest. Zeta, next and
// page2 to page19 make twenty pages, which fills the limit; freeing one slot lets exactly one more
// in.
TEST_F(CustomPages, LimitsAndOrder) {
  dir.write("cache/site_pages_custom.json", R"({"items":[{"stem":"zeta","label":"Z","sort":200}]})");
  detail::reset_caches();
  ASSERT_TRUE(CreateCustomPublicPage("next", "Next", "en").has_value());
  EXPECT_EQ(LoadSitePagesCustom().back().Sort, 210);
  for (int i = 2; i < 20; ++i) ASSERT_TRUE(CreateCustomPublicPage("page" + std::to_string(i), "", "en"));
  auto full = CreateCustomPublicPage("one-more", "", "en");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "custom page limit reached");
  ASSERT_TRUE(DeleteCustomPublicPage("page5").has_value());
  EXPECT_TRUE(CreateCustomPublicPage("one-more", "", "en").has_value());
  // A 65-character label is refused before anything is created.
  EXPECT_EQ(CreateCustomPublicPage("x1", std::string(65, 'l'), "en").error().message, "label too long");

  // The sitemap holds the five built-in paths, then the twenty custom ones by sort, so zeta (sort
  // 200) comes first among them at index 5; the editable stems follow the same order.
  auto paths = AllPublicPageSitemapPaths();
  ASSERT_EQ(paths.size(), 25u);
  EXPECT_EQ(paths[0], "/help");
  EXPECT_EQ(paths[5], "/zeta");
  EXPECT_EQ(AllEditablePublicPageStems()[5], "zeta");
}

// Stems in the list file are trimmed and lowercased and their labels trimmed. A repeated stem, a
// reserved stem and an invalid stem are dropped, and the two entries with sort 20 come out a-page
// first. A null list, a stem that is not a string or unparsable text each yield an empty list.
TEST_F(CustomPages, ListFile) {
  struct Case {
    std::string file;
    std::vector<std::string> stems;
  } cases[] = {
      {R"({"items":[{"stem":"b-page","sort":20},{"stem":" A-Page ","label":"  A  ","sort":20},{"stem":"b-page"},)"
       R"({"stem":"login"},{"stem":"x"}]})",
       {"a-page", "b-page"}},
      {"\xEF\xBB\xBF{\"items\":null}", {}},
      {R"({"items":[{"stem":5}]})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    dir.write("cache/site_pages_custom.json", c.file);
    detail::reset_caches();
    std::vector<std::string> stems;
    for (const auto& item : LoadSitePagesCustom()) stems.push_back(item.Stem);
    EXPECT_EQ(stems, c.stems) << c.file;
  }
}

// Each case saves the help entry with one URL. An empty URL stores the page's own path. An
// accepted address is stored normalised: lowercased scheme and host, an xn-- host, dot segments
// removed and spaces and non-ASCII bytes percent-encoded. A refusal names the rule the URL breaks.
TEST_F(CustomPages, NavigationRules) {
  struct Case {
    std::string url;
    std::string result;  // the stored address, or the refusal
    bool ok;
  } urls[] = {
      {"", "/help", true},
      {"  /docs/start  ", "/docs/start", true},
      {"//cdn.example/x", "//cdn.example/x", true},
      // Stored as a browser reads it: serialised, a backslash read as a slash.
      {"HTTPS://Status.Example", "https://status.example/", true},
      {"http://example.com\\@evil.com/", "http://example.com/@evil.com/", true},
      {"https://b\xC3\xBC"
       "cher.example:8443/a/./b?q r#f",
       "https://xn--bcher-kva.example:8443/a/b?q%20r#f", true},
      {"/\\evil.example/x", "//evil.example/x", true},
      {"//EVIL.example", "//evil.example/", true},
      {"/docs/caf\xC3\xA9?a=b#c", "/docs/caf%C3%A9?a=b#c", true},
      // No browser accepts these hosts.
      {"http://ex<ample.com/", "invalid external url", false},
      {"http://>/", "invalid external url", false},
      {"http://%25/", "invalid external url", false},
      {"http://]/", "invalid external url", false},
      {"http://[example.com]/", "invalid external url", false},
      {"http://example.com:99999/", "invalid external url", false},
      {"//[example.com]/", "invalid external url", false},
      {"JavaScript:alert(1)", "unsafe url scheme", false},
      {"data:text/plain,x", "unsafe url scheme", false},
      {"http://", "invalid external url", false},
      {"http://ex ample.com/", "invalid external url", false},
      {"/a/../b", "url path traversal denied", false},
      {"/a b", "invalid url characters", false},
      {"/a\"b", "invalid url characters", false},
      {"ftp://x.example/", "url must start with / or http(s)://", false},
      {"help", "url must start with / or http(s)://", false},
  };
  for (const auto& c : urls) {
    // Fields are stem, enabled, label, URL and sort, in that order, as the later save shows.
    auto r = SaveSitePagesNav({{"help", true, "", c.url, 0}});
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message;
      EXPECT_EQ(LoadSitePagesNav()[0].URL, c.result) << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().message, c.result) << c.url;
    }
  }
  // Unknown pages are dropped, a missing page gets its default, sort 0 takes the position's.
  ASSERT_TRUE(
      SaveSitePagesNav(
          {{"nope", true, "X", "", 5}, {"privacy", false, " Data ", "", 0}, {"Help", true, "", "", 1}})
          .has_value());
  // Five entries come back: the unknown stem is dropped and the missing built-ins are filled in.
  // Privacy, saved with sort 0, gets 30, which puts it third, and its label is trimmed.
  auto nav = LoadSitePagesNav();
  ASSERT_EQ(nav.size(), 5u);
  EXPECT_EQ(nav[2].Stem, "privacy");
  EXPECT_EQ(nav[2].Sort, 30);
  EXPECT_EQ(nav[2].Label, "Data");
  EXPECT_FALSE(nav[2].Enabled);
  EXPECT_EQ(SaveSitePagesNav({{"help", true, std::string(65, 'x'), "", 0}}).error().message,
            "label too long");
  // A disabled entry leaves the footer; the page stays in the sitemap.
  auto links = ResolveFooterNavLinks();
  EXPECT_EQ(links.size(), 4u);
  EXPECT_EQ(AllPublicPageSitemapPaths()[2], "/privacy");
}

// A built-in page's label saved as its packaged text (in any language) follows each visitor's
// language; a label of the administrator's own is kept.
TEST_F(CustomPages, PackagedFooterLabelsFollowTheVisitor) {
  // Labels equal to a packaged footer text, whether English or Chinese, are stored empty, so each
  // visitor sees the label in their own language.
  const std::string en_privacy = core::TL("en", "footer.link_privacy");
  const std::string zh_help = core::TL("zh-cn", "footer.link_help");
  ASSERT_TRUE(SaveSitePagesNav({{"privacy", true, en_privacy, "", 0},
                                {"help", true, zh_help, "", 0},
                                {"about", true, "Who we are", "", 0}})
                  .has_value());
  std::map<std::string, std::string> stored;
  for (const auto& n : LoadSitePagesNav()) stored[n.Stem] = n.Label;
  EXPECT_EQ(stored["privacy"], "");
  EXPECT_EQ(stored["help"], "");
  EXPECT_EQ(stored["about"], "Who we are");
  for (const char* code : {"en", "zh-cn"}) {
    http::Request visitor;
    core::ContextWithLocale(visitor, code);
    core::RequestBinding bound(&visitor);
    std::map<std::string, std::string> shown;
    for (const auto& l : ResolveFooterNavLinks()) shown[l.Stem] = l.Label;
    EXPECT_EQ(shown["privacy"], core::TL(code, "footer.link_privacy")) << code;
    EXPECT_EQ(shown["help"], core::TL(code, "footer.link_help")) << code;
    EXPECT_EQ(shown["about"], "Who we are") << code;
  }
}

// Because the terms URL is refused, help comes back with its defaults rather than the Support
// label: an empty label, enabled, and sort 10.
TEST_F(CustomPages, NavigationFile) {
  // One bad entry in the file discards every entry.
  dir.write(
      "cache/site_pages_nav.json",
      R"({"items":[{"stem":"help","enabled":true,"label":"Support"},{"stem":"terms","url":"javascript:x"}]})");
  detail::reset_caches();
  auto nav = LoadSitePagesNav();
  ASSERT_EQ(nav.size(), 5u);
  EXPECT_EQ(nav[0].Label, "");
  EXPECT_TRUE(nav[0].Enabled);
  EXPECT_EQ(nav[0].Sort, 10);
  // A valid file is honoured, and sort 70 moves help after the other built-ins.
  dir.write("cache/site_pages_nav.json",
            R"({"items":[{"stem":"help","enabled":true,"label":"Support","sort":70}]})");
  detail::reset_caches();
  nav = LoadSitePagesNav();
  EXPECT_EQ(nav.back().Label, "Support");
  // A built-in page without a footer translation shows its stem.
  EXPECT_EQ(defaultFooterLabel("help"), core::T("footer.link_help"));
}

// Eight threads each create a page and then save a navigation list they loaded, which may lack
// other threads' pages. The check requires all eight pages to survive and each custom stem to
// appear in the navigation, first in memory and again after a cache reset.
TEST_F(CustomPages, ConcurrentEditsLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      EXPECT_TRUE(
          CreateCustomPublicPage("page-" + std::to_string(i), "Page " + std::to_string(i), "en").has_value());
      auto nav = LoadSitePagesNav();
      for (auto& n : nav)
        if (n.Stem == "help") n.Label = "Help " + std::to_string(i);
      EXPECT_TRUE(SaveSitePagesNav(nav).has_value());
    });
  for (auto& t : threads) t.join();
  auto check = [] {
    std::set<std::string> custom, nav;
    for (const auto& c : LoadSitePagesCustom()) custom.insert(c.Stem);
    for (const auto& n : LoadSitePagesNav()) nav.insert(n.Stem);
    EXPECT_EQ(custom.size(), 8u);
    for (const auto& s : custom) EXPECT_TRUE(nav.contains(s)) << s;
  };
  check();
  detail::reset_caches();  // and the files say the same
  check();
}

}  // namespace
}  // namespace zb::pub
