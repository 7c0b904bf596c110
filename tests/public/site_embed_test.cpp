/*
 * Checks the two sanitizers for site-embedded HTML and the store that keeps their results.
 * SanitizeCustomMetaHTML accepts only meta and link tags and comments, drops the blanks around
 * them and joins them one per line. SanitizeCustomFooterHTML returns text that passes exactly as
 * given. Refusals are matched by their exact message, so the constants below must follow the
 * sanitizers' wording. The store tests save through SaveSiteEmbed, then read back both the JSON
 * cache file and the in-memory pair from GetSiteEmbed, and reload it with LoadSiteEmbedCache.
 */
#include "public/site_embed.h"

#include <gtest/gtest.h>

#include "public_fixture.h"
#include "support/log_capture.h"

namespace zb::pub {
namespace {

using testing::PublicProject;

// Each message is compared with EXPECT_EQ, so any change to a sanitizer's wording must be copied
// here as well.
constexpr const char* kTagsOnly = "only <meta>, <link> tags and HTML comments are allowed in head meta HTML";
constexpr const char* kNoText = "head meta HTML must contain only meta/link tags and comments";
constexpr const char* kForbidden = "forbidden HTML tags are not allowed";
constexpr const char* kEvents = "inline event attributes are not allowed";
constexpr const char* kProtocols = "javascript:/vbscript: protocols are not allowed";
constexpr const char* kData = "data:text/html is not allowed";
constexpr const char* kResource = "resource URLs must use http(s), //, or site-relative paths";
constexpr const char* kHttpEquiv =
    "only content-type, content-language, default-style, x-ua-compatible and x-dns-prefetch-control are "
    "allowed as meta http-equiv in head meta HTML";
constexpr const char* kLeftOpen =
    "HTML that ends inside a tag, a comment or a script, style or text element is not allowed";

struct Case {
  std::string in;
  std::string error;  // "" when the text passes
  // The expected sanitized text. Only the head checks read it; the footer checks compare the
  // result with the input itself.
  std::string out = "";
};

// A passing head text comes back trimmed and rejoined: the second case's two tags lose their
// surrounding blanks and are joined by a single "\n".
TEST(SiteEmbed, HeadChecks) {
  // Each case is a head text on its own. The table covers tag kinds, text outside tags, resource
  // schemes, hidden protocols and event names, the http-equiv allow-list, quoting, and input that
  // ends inside a tag.
  const Case cases[] = {
      {"", "", ""},
      {"  <meta name=\"a\" content=\"1\">  \n  <link rel=\"stylesheet\" href=\"/x.css\">  ", "",
       "<meta name=\"a\" content=\"1\">\n<link rel=\"stylesheet\" href=\"/x.css\">"},
      {"<!-- verification --><meta name=\"v\" content=\"x\">", "",
       "<!-- verification -->\n<meta name=\"v\" content=\"x\">"},
      {"<script src=\"/a.js\"></script>", kTagsOnly},
      {"plain words", kNoText},
      {"<meta name=\"a\"> words", kNoText},
      {"<!-- a > b -->", kNoText},
      {"<link rel=\"icon\" href=\"ftp://x/icon.png\">", kResource},
      {"<link rel=\"icon\" href=ftp://x/icon.png>", kResource},
      {"<link rel=\"icon\" href=\"//cdn.example/icon.png\">", "",
       "<link rel=\"icon\" href=\"//cdn.example/icon.png\">"},
      {"<link href=\"#top\"><link href=\"\">", "", "<link href=\"#top\">\n<link href=\"\">"},
      {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">", kProtocols},
      {"<meta content=\"0;url=java&#x09;script:alert(1)\">", kProtocols},
      {"<meta content=\"&#106;avascript&colon;alert(1)\">", kProtocols},
      {"<meta name=\"x\" o&#110;load=\"alert(1)\">", kEvents},
      {"<meta name=\"x\" onload=\"alert(1)\">", kEvents},
      {"<link href=\"data:text/html,<b>\">", kData},
      {"<base href=\"/\">", kForbidden},
      {"<meta name=\"a\">\n<svg>", kForbidden},
      {std::string("<meta name=\"a\0\">", 17), "illegal control characters are not allowed"},
      // A meta that would send every page elsewhere, set cookies or limit what it may run.
      {"<meta http-equiv=\"refresh\" content=\"0;url=https://elsewhere.example/\">", kHttpEquiv},
      {"<meta name=\"a\"><meta HTTP-EQUIV=\"Refresh\" content=\"5\">", kHttpEquiv},
      {"<meta http-equiv=\" refresh\" content=\"5\">", kHttpEquiv},
      {"<meta http-equiv=\"set-cookie\" content=\"a=b\">", kHttpEquiv},
      {"<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'\">", kHttpEquiv},
      {"<meta http-equiv=\"content-type\" content=\"text/html\" http-equiv=\"refresh\">", kHttpEquiv},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", "",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"},
      {"<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">", "",
       "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">"},
      // Read as a browser reads it: a ">" inside a quoted value is part of the tag; "< meta" is
      // text, which would end the head.
      {"<meta name=\"a\" content=\"x>y\">", "", "<meta name=\"a\" content=\"x>y\">"},
      {"< meta name=\"a\">", kNoText},
      {"<meta name=\"a\" content=\"x", kLeftOpen},
  };
  // ASSERT inside the loop ends the test at the first failing case. Streaming c.in names which
  // case failed.
  for (const auto& c : cases) {
    auto r = SanitizeCustomMetaHTML(c.in);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r holds no value.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.error) << c.in;
    }
  }
}

// The tag prefix is 24 bytes. Then 24 + 8166 'a' + 2 = 8192 bytes, which passes. The second text
// has one more 'a', making 8193 bytes, which is refused.
TEST(SiteEmbed, HeadLengthIsInBytes) {
  std::string tag = "<meta name=\"x\" content=\"";
  std::string exact = tag + std::string(8192 - tag.size() - 2, 'a') + "\">";
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_TRUE(SanitizeCustomMetaHTML(exact).has_value());
  std::string over = tag + std::string(8192 - tag.size() - 1, 'a') + "\">";
  auto r = SanitizeCustomMetaHTML(over);
  ASSERT_FALSE(r.has_value());
  // The message must match exactly, including its wording of the limit.
  EXPECT_EQ(r.error().message, "content exceeds max length (8192 characters)");
}

// Footer text that passes is returned unchanged. A script's body is not scanned as markup, so the
// first case keeps its quoted "javascript:" and its "<". Resource URLs in src and href are
// checked: ftp and mailto are refused, while "#top" and an empty href pass.
TEST(SiteEmbed, FooterChecks) {
  const Case cases[] = {
      {"<script>var u = 'javascript:void(0)'; if (a < b) {}</script>", ""},
      {"<script async src=\"https://stats.example/s.js\"></script>", ""},
      {"<script src=\"/s.js\"></script><div class=\"chat\"></div>", ""},
      {"<script src=\"ftp://x/s.js\"></script>", kResource},
      {"<a href=\"mailto:a@b.example\">mail</a>", kResource},
      {"<a href=\"#top\">top</a><a href=\"\">x</a>", ""},
      {"<iframe src=\"https://x.example\"></iframe>", kForbidden},
      {"<button onclick=\"go()\">x</button>", kEvents},
      {"<a href=\"&#x6A;avascript:alert(1)\">x</a>", kProtocols},
      {"<a href=\"java\nscript:alert(1)\">x</a>", kProtocols},
      {"<img src=\"/x.png\" o&#x6e;error=\"alert(1)\">", kEvents},
      // A script end tag with a blank still ends the script: what follows is markup.
      {"<script>1</script ><img src=\"/x\" onerror=\"alert(1)\"><script>2</script>", kEvents},
      // <script-x> is no script element: its "content" is markup.
      {"<script-x></script-x><img src=\"/x\" onerror=\"alert(1)\"></script>", kEvents},
      // Prose that shows code stays allowed: a referenced bracket makes no tag.
      {"<p>Paste &lt;script&gt; before &lt;/body&gt;</p>", ""},
      // What a browser takes for script code and for markup.
      {"<textarea><script></textarea><img src=x onerror=alert(1)></script>", kEvents},
      {"<img title=\"<script>\" src=x onerror=alert(1)></script>", kEvents},
      {"<!-- <script> --><img src=x onerror=alert(1)></script>", kEvents},
      {"<noscript><script></noscript><img src=x onerror=alert(1)></script>", kEvents},
      {"<style><script></style><img src=x onerror=alert(1)></script>", kEvents},
      {"<script><!--<script></script><img src=x onerror=alert(1)>--></script>", ""},
      {"<script>document.write('<img src=x onerror=alert(1)>')</script>", ""},
      {"<script src=\"https://cdn.example/a.js\" onload=\"go()\"></script>", kEvents},
      {"<script src=\" javascript:alert(1)\"></script>", kProtocols},
      {"<script>let open = 1;", kLeftOpen},
      {"<div title=\"x", kLeftOpen},
  };
  for (const auto& c : cases) {
    // Each case also runs inside the loop, so one failing case stops all the later ones.
    auto r = SanitizeCustomFooterHTML(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
      // No normalization is expected for the footer: the output must equal the input byte for
      // byte.
      EXPECT_EQ(*r, c.in);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.error) << c.in;
    }
  }
}

// The fixture's read, exists and dir helpers work on the project's temporary root, where the cache
// file is written.
class SiteEmbedStore : public PublicProject {};

TEST_F(SiteEmbedStore, SaveWritesTheFileAndTheCopy) {
  ASSERT_TRUE(SaveSiteEmbed("<meta name=\"a\">  <meta name=\"b\">", "<div>&</div>").has_value());
  EXPECT_EQ(read("cache/site_embed.json"),
            "{\n  \"custom_meta_html\": \"\\u003cmeta name=\\\"a\\\"\\u003e\\n\\u003cmeta "
            "name=\\\"b\\\"\\u003e\",\n  \"custom_footer_html\": "
            "\"\\u003cdiv\\u003e\\u0026\\u003c/div\\u003e\"\n}\n");
  EXPECT_EQ(GetSiteEmbed(),
            std::make_pair(std::string("<meta name=\"a\">\n<meta name=\"b\">"), std::string("<div>&</div>")));
  ASSERT_TRUE(LoadSiteEmbedCache().has_value());
  EXPECT_EQ(GetSiteEmbed().second, "<div>&</div>");
}

// A refused save leaves both the cache file, byte for byte, and the in-memory pair as they were.
// Each message names the failing part with a "footer HTML validation failed: " or "meta HTML
// validation failed: " prefix.
TEST_F(SiteEmbedStore, RefusalChangesNothing) {
  ASSERT_TRUE(SaveSiteEmbed("<meta name=\"a\">", "<b>kept</b>").has_value());
  std::string before = read("cache/site_embed.json");
  auto r = SaveSiteEmbed("<meta name=\"a\">", "<iframe></iframe>");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "footer HTML validation failed: forbidden HTML tags are not allowed");
  r = SaveSiteEmbed("<script></script>", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::string("meta HTML validation failed: ") + kTagsOnly);
  EXPECT_EQ(read("cache/site_embed.json"), before);
  EXPECT_EQ(GetSiteEmbed().second, "<b>kept</b>");
}

// validate_site_embed only checks, and no file appears. store_site_embed then writes the value it
// returned, so a caller can check first and store later.
TEST_F(SiteEmbedStore, ValidateTouchesNothing) {
  auto v = validate_site_embed("<meta name=\"a\">", "<b>x</b>");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(exists("cache/site_embed.json"));
  ASSERT_TRUE(store_site_embed(*v).has_value());
  EXPECT_EQ(GetSiteEmbed().first, "<meta name=\"a\">");
}

TEST_F(SiteEmbedStore, StartUpLoad) {
  // Missing file: two empty texts.
  ASSERT_TRUE(SaveSiteEmbed("", "<b>old</b>").has_value());
  // The earlier save filled the in-memory copy. Removing the file directly shows that loading a
  // missing file resets that copy to two empty texts rather than keeping the old footer.
  std::filesystem::remove(dir.path() / "cache/site_embed.json");
  ASSERT_TRUE(LoadSiteEmbedCache().has_value());
  EXPECT_EQ(GetSiteEmbed(), std::make_pair(std::string(), std::string()));
  // A hand-edited file is taken as it is, unchecked; keys in any letter case.
  dir.write("cache/site_embed.json", "\xEF\xBB\xBF{\"Custom_Footer_HTML\":\"<iframe></iframe>\"}");
  ASSERT_TRUE(LoadSiteEmbedCache().has_value());
  EXPECT_EQ(GetSiteEmbed().second, "<iframe></iframe>");
  // A broken file: the error, and empty texts.
  dir.write("cache/site_embed.json", "{not json");
  auto r = LoadSiteEmbedCache();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("parse site embed cache: ")) << r.error().message;
  // Valid JSON with a number where a text is expected is refused as well.
  dir.write("cache/site_embed.json", "{\"custom_meta_html\":5}");
  EXPECT_FALSE(LoadSiteEmbedCache().has_value());
}

}  // namespace
}  // namespace zb::pub
