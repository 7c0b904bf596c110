// The public routes over a real socket: exact bodies, types, HEAD answers and the rendered 404.
#include <gtest/gtest.h>

#include "core/build_settings.h"
#include "public/compliance.h"
#include "public/custom_pages.h"
#include "public/page_texts.h"
#include "public/site_embed.h"
#include "site_fixture.h"
#include "util/html.h"

namespace zb::pub {
namespace {

using testing::PublicSiteTest;

// PublicSiteTest supplies get, send and write_config, plus the member and admin accounts that get
// can send requests as.
class PublicRoutes : public PublicSiteTest {};

// The configured site name appears in the title. The home text is looked up in the English pack so
// the check follows the pack.
TEST_F(PublicRoutes, HomePage) {
  auto r = get("/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Acme Insights</title>"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/register\""), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/login\""), std::string::npos);
  EXPECT_NE(r.body.find(core::TL("en", "home.title")), std::string::npos);
  // Every public page has the footer links.
  EXPECT_NE(r.body.find("<a href=\"/privacy\">"), std::string::npos);
  // Signed in, the page leads to the panel instead.
  auto in = get("/", &member);
  // As the member, the home page links to the dashboard and leaves out the register block.
  EXPECT_NE(in.body.find("href=\"/user/dashboard\""), std::string::npos);
  EXPECT_EQ(in.body.find("data-home-register"), std::string::npos);
  // HEAD renders like GET, without the body.
  auto head = send("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// The home page's keywords and description, left to their defaults, are the reader's language's,
// also when the configuration holds a default as an earlier version stored it.
TEST_F(PublicRoutes, HomePageMetaTextsFollowTheReader) {
  // meta extracts the content attribute of the named meta tag, or "(none)" when the tag is
  // missing. It stops at the next double quote, which works because the expected values are
  // HTML-escaped.
  auto meta = [&](const std::string& target, const char* name) {
    auto r = get(target);
    const std::string open = "<meta name=\"" + std::string(name) + "\" content=\"";
    size_t at = r.body.find(open);
    if (at == std::string::npos) return std::string("(none)");
    at += open.size();
    return r.body.substr(at, r.body.find('"', at) - at);
  };
  // There are two stored states: blank keywords and description, and both holding the zh-cn
  // defaults. In either state each reader language must see its own defaults.
  const std::string stored_defaults[] = {"", core::TL("zh-cn", "site.default_keywords")};
  for (const std::string& stored : stored_defaults) {
    SCOPED_TRACE("stored keywords: " + stored);
    // write_config replaces the whole configuration, so each write restates language switching and
    // the ipgeo paths.
    write_config(R"({"app":{"name":"Acme Insights","keywords":")" + stored + R"(","description":")" +
                 (stored.empty() ? "" : core::TL("zh-cn", "site.default_description")) +
                 R"("},"admin":{"username":"admin"},"language":{"default":"en","enable_switch":true},)"
                 R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    for (const char* lang : {"en", "zh-cn"}) {
      SCOPED_TRACE(lang);
      // The zb_locale query parameter chooses the reader's language.
      const std::string target = std::string("/?zb_locale=") + lang;
      EXPECT_EQ(meta(target, "keywords"), util::html_escape(core::TL(lang, "site.default_keywords")));
      EXPECT_EQ(meta(target, "description"), util::html_escape(core::TL(lang, "site.default_description")));
    }
  }
  // If the two languages shared defaults, the loop above could not tell them apart.
  EXPECT_NE(core::TL("en", "site.default_keywords"), core::TL("zh-cn", "site.default_keywords"));
  // What the administrator wrote is shown as written, in every language.
  write_config(
      R"({"app":{"name":"Acme Insights","keywords":"shop stats"},"admin":{"username":"admin"},)"
      R"("language":{"default":"en","enable_switch":true},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  EXPECT_EQ(meta("/?zb_locale=zh-cn", "keywords"), "shop stats");
}

TEST_F(PublicRoutes, BuiltInPages) {
  for (auto stem : kBuiltinPageStems) {
    auto r = get("/" + std::string(stem));
    ASSERT_EQ(r.status, 200) << stem << r.body;
    PageTexts t = ResolvePublicPageContent("en", stem);
    // The document title reads page title, then site name, then default name. The expected text
    // comes from ResolvePublicPageContent, so pack edits do not break the test.
    EXPECT_NE(r.body.find("<title>" + t["page.title"] + " - Acme Insights - Zembrite</title>"),
              std::string::npos)
        << stem;
    EXPECT_NE(r.body.find("<h1>" + t["page.title"] + "</h1>"), std::string::npos) << stem;
  }
  auto zh = get("/help?zb_locale=zh-cn");
  EXPECT_NE(zh.body.find("<h1>帮助</h1>"), std::string::npos);
  // The about page names the brand's own address in place of its placeholders.
  auto about = get("/about");
  EXPECT_EQ(about.body.find("{BrandURL}"), std::string::npos);
  EXPECT_NE(about.body.find(core::build::kBrand1Host), std::string::npos);
}

TEST_F(PublicRoutes, MethodsAndFallbacks) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body_part;  // "" for any
  } cases[] = {
      {"HEAD", "/help", 405, ""},
      {"GET", "/no-such-page?x=1", 404, "<code>/no-such-page</code>"},
      {"GET", "/Help", 404, "<code>/Help</code>"},
      {"GET", "/no-such-page", 404, "<code>/no-such-page</code>"},
      {"GET", "/a/b", 404, "404 page not found\n"},
      {"GET", "/user", 302, ""},
      {"GET", "/user/", 302, ""},
      {"GET", "/user/anything", 302, ""},
      {"DELETE", "/help", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // The /a/b body must match exactly, while other rows only need to contain their part.
    if (std::string(c.path) == "/a/b") {
      EXPECT_EQ(r.body, c.body_part) << c.path;
    } else if (*c.body_part) {
      EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.path << r.body;
    }
    if (c.status == 302) {
      EXPECT_EQ(r.header("Location"), "/user/dashboard");
    }
  }
  auto notfound = get("/no-such-page");
  EXPECT_NE(notfound.body.find("<title>404 - Acme Insights - Zembrite</title>"), std::string::npos);
  EXPECT_EQ(notfound.header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PublicRoutes, RobotsTxt) {
  // The sitemap line uses the configured site address. With no app section it becomes the relative
  // /sitemap.xml.
  const std::string expected =
      "# Zembrite\nUser-agent: *\nAllow: /\nDisallow: /admin\nDisallow: /api/\nDisallow: /user/\n"
      "Disallow: /install\nDisallow: /collect\n\nSitemap: https://stats.acme.test/sitemap.xml\n";
  auto r = get("/robots.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, expected);
  auto head = send("HEAD", "/robots.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD on robots.txt reports the length of the body it leaves out.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(expected.size()));
  write_config(R"({"admin":{"username":"admin"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  EXPECT_NE(get("/robots.txt").body.find("\nSitemap: /sitemap.xml\n"), std::string::npos);
}

TEST_F(PublicRoutes, SitemapXml) {
  ASSERT_TRUE(CreateCustomPublicPage("pricing", "Pricing", "en").has_value());
  ASSERT_TRUE(CreateCustomPublicPage("a-team", "", "en").has_value());
  auto r = get("/sitemap.xml");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
  // Custom pages follow the built-in ones, with pricing before a-team as they were created.
  std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><urlset "
      "xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const char* p : {"/", "/login", "/register", "/help", "/terms", "/privacy", "/contact", "/about",
                        "/pricing", "/a-team"})
    expected += std::string("<url><loc>https://stats.acme.test") + p + "</loc></url>";
  expected += "</urlset>";
  EXPECT_EQ(r.body, expected);
  auto head = send("HEAD", "/sitemap.xml");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Unlike robots.txt, the sitemap's HEAD answer carries no Content-Length.
  EXPECT_FALSE(head.has_header("Content-Length"));
  // The site address is XML text.
  write_config(R"({"app":{"site_url":"https://x.test/?a=1&b=<2>"},"admin":{"username":"admin"},)"
               R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  // The site address is XML-escaped and each path is appended straight after it.
  EXPECT_NE(get("/sitemap.xml").body.find("<loc>https://x.test/?a=1&amp;b=&lt;2&gt;/login</loc>"),
            std::string::npos);
}

TEST_F(PublicRoutes, CustomPages) {
  ASSERT_TRUE(CreateCustomPublicPage("pricing", "Pricing", "en").has_value());
  auto r = get("/pricing");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<h1>Pricing</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("<a href=\"/pricing\">Pricing</a>"), std::string::npos);  // its footer link
  EXPECT_EQ(send("HEAD", "/pricing").status, 405);
  // Typed in other letter cases, the page is sent to its own address.
  auto mixed = get("/Pricing?x=1");
  // A stem typed in other letter cases is sent by 301 to the lower-case address, with the query
  // kept.
  EXPECT_EQ(mixed.status, 301);
  EXPECT_EQ(mixed.header("Location"), "/pricing?x=1");
  // A deleted page is gone, footer link included.
  ASSERT_TRUE(DeleteCustomPublicPage("pricing").has_value());
  EXPECT_EQ(get("/pricing").status, 404);
  EXPECT_EQ(get("/").body.find("href=\"/pricing\""), std::string::npos);
}

TEST_F(PublicRoutes, PrivacyPageAndTheBanner) {
  // Until compliance is switched on, the privacy page has no data-rights section and no page shows
  // the banner. Saving with the first argument true and blank texts turns both on, including on
  // the 404 page.
  auto off = get("/privacy");
  EXPECT_EQ(off.body.find("id=\"data-rights\""), std::string::npos);
  EXPECT_EQ(off.body.find("data-cookie-banner"), std::string::npos);
  ASSERT_TRUE(SaveComplianceSettings(ParseComplianceSettingsFromForm(true, "", "", "", "", "", "", "", ""))
                  .has_value());
  for (const char* path : {"/", "/help", "/privacy", "/no-such-page"}) {
    auto r = get(path);
    EXPECT_NE(r.body.find("data-cookie-banner"), std::string::npos) << path;
    EXPECT_NE(r.body.find("href=\"/privacy#data-rights\""), std::string::npos) << path;
  }
  auto on = get("/privacy");
  EXPECT_NE(on.body.find("<section id=\"data-rights\"><h2>Your rights (GDPR)</h2>"), std::string::npos);
  EXPECT_NE(on.body.find("<section id=\"ccpa\">"), std::string::npos);
}

TEST_F(PublicRoutes, CustomHeadAndFooterHtml) {
  ASSERT_TRUE(
      SaveSiteEmbed("<meta name=\"verify\" content=\"abc\">", "<div data-embed=\"x\"></div>").has_value());
  auto r = get("/help");
  EXPECT_NE(r.body.find("<meta name=\"verify\" content=\"abc\">"), std::string::npos);
  EXPECT_NE(r.body.find("<div data-embed=\"x\"></div>"), std::string::npos);
  // Console pages carry the head HTML but not the footer HTML.
  auto console = get("/admin/site-pages", &admin);
  EXPECT_NE(console.body.find("<meta name=\"verify\" content=\"abc\">"), std::string::npos);
  EXPECT_EQ(console.body.find("data-embed=\"x\""), std::string::npos);
}

}  // namespace
}  // namespace zb::pub
