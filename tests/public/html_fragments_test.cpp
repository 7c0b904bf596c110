// Every administrator-supplied HTML fragment meets one set of rules: a shape that runs script is
// refused by the page-body check, the custom head and footer checks, and the compliance bodies
// either refuse it or clean it to a text the page-body check accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "public/compliance.h"
#include "public/html_checks.h"
#include "public/page_texts.h"
#include "public/site_embed.h"
#include "public_fixture.h"
#include "util/strings.h"

namespace zb::pub {
namespace {

using testing::PublicProject;

// Shapes that run script in a browser, each with the families around it.
const std::vector<std::string>& hostile_shapes() {
  static const std::vector<std::string> shapes = {
      // An event attribute glued to the quoted value before it.
      "<img src=\"/x.png\"onerror=\"alert(1)\">",
      "<img src='/x.png'onerror='alert(1)'>",
      "<img alt=\"\"src=\"/x\"ONERROR=alert(1)>",
      "<p/onclick=\"alert(1)\">x</p>",
      "<img src=x onerror\n=alert(1)>",
      "<img src=x o&#110;error=alert(1)>",
      // SVG and MathML animation of a link's address.
      "<svg><a><animate attributeName=\"href\" values=\"javascript:alert(1)\"/><text>x</text></a></svg>",
      "<svg><a><set attributeName=\"xlink:href\" to=\"javascript:alert(1)\"/><text>x</text></a></svg>",
      "<svg><a><animate attributeName=\"href\" from=\"javascript:alert(1)\" to=\"/\"/></a></svg>",
      "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
      "<math><maction actiontype=\"statusline\" xlink:href=\"javascript:alert(1)\">x</maction></math>",
      "<a><animate attributeName=\"href\" values=\"&#106;avascript:alert(1)\"/>x</a>",
      // A control character, white space or a reference before or inside a scheme.
      "<a href=\"\x01javascript:alert(1)\">x</a>",
      "<a href=\"\x1f javascript:alert(1)\">x</a>",
      "<a href=\" javascript:alert(1)\">x</a>",
      "<a href=\"&#1;javascript:alert(1)\">x</a>",
      "<a href=\"&#x6A;avascript&colon;alert(1)\">x</a>",
      "<a href=\"&#106&#97&#118&#97&#115&#99&#114&#105&#112&#116&#58alert(1)\">x</a>",
      "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
      "<a href=\"java&NewLine;script:alert(1)\">x</a>",
      "<a href=\"javascript&#x09;:alert(1)\">x</a>",
      "<a href=\"vbscript:msgbox(1)\">x</a>",
      // Other attributes that take an address.
      "<button form=\"f\" formaction=\"javascript:alert(1)\">x</button>",
      "<input type=\"image\" src=\"/x.png\" formaction=\"javascript:alert(1)\">",
      "<form action=\"javascript:alert(1)\"><button>x</button></form>",
      "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
      // Elements that hold or load a document or code.
      "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>",
      "<object data=\"data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;\"></object>",
      "<embed src=\"/x.svg\">",
      "<base href=\"//evil.example/\">",
      "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
      "<link rel=\"stylesheet\" href=\"javascript:alert(1)\">",
      "<svg onload=\"alert(1)\">",
  };
  return shapes;
}

class HtmlFragments : public PublicProject {};

TEST_F(HtmlFragments, NoPathLetsAHostileShapeThrough) {
  for (const std::string& shape : hostile_shapes()) {
    EXPECT_FALSE(SanitizePublicPageHTML("t", shape).has_value()) << "page body: " << shape;
    EXPECT_FALSE(SanitizeCustomMetaHTML(shape).has_value()) << "head: " << shape;
    EXPECT_FALSE(SanitizeCustomFooterHTML(shape).has_value()) << "footer: " << shape;
    ComplianceSettings s = ParseComplianceSettingsFromForm(
        true, "GDPR", "Rights", shape, "CCPA", "California", "<p>c</p>", "Cookies", "We use cookies.");
    auto v = validate_compliance(s);
    if (v.has_value()) {
      // Cleaned: what is stored must pass the page-body check.
      auto again = SanitizePublicPageHTML("t", v->GDPRBody);
      EXPECT_TRUE(again.has_value()) << "compliance body: " << shape << " stored as " << v->GDPRBody << ": "
                                     << again.error().message;
    }
  }
}

TEST_F(HtmlFragments, HonestFragmentsStillPass) {
  const std::string bodies[] = {
      "<p>Write to <a href=\"mailto:privacy@example.com\">privacy@example.com</a>.</p>",
      "<h3>Rights</h3><ul><li><a href=\"/contact\">Contact</a></li></ul><img src=\"/x.png\" alt=\"\">",
      "<p>Paste &lt;script&gt; before &lt;/body&gt;</p>",
      "<p style=\"color:#333\">Line one<br>\tline two</p>",
  };
  for (const std::string& body : bodies) {
    EXPECT_TRUE(SanitizePublicPageHTML("t", body).has_value()) << body;
    ComplianceSettings s = ParseComplianceSettingsFromForm(true, "GDPR", "Rights", body, "CCPA", "California",
                                                           "<p>c</p>", "Cookies", "We use cookies.");
    auto v = validate_compliance(s);
    ASSERT_TRUE(v.has_value()) << body << ": " << v.error().message;
    EXPECT_EQ(v->GDPRBody, body);
  }
  EXPECT_TRUE(SanitizeCustomFooterHTML("<link rel=\"stylesheet\" href=\"https://cdn.example/chat.css\">"
                                       "<script src=\"https://cdn.example/chat.js\" async></script>")
                  .has_value());
}

// Page bodies read as a browser reads them: what its tokenizer makes a tag, an attribute or text.
TEST_F(HtmlFragments, ReadAsABrowserReadsThem) {
  const std::string kForbidden(kForbiddenTags), kEvents(kInlineEvents), kProtocols(kScriptProtocols);
  const std::string kControl(kControlChars), kOpen(kLeftOpen), kData(kDataHtml);
  struct Case {
    std::string body;
    std::string refusal;  // "" when it passes
  } cases[] = {
      // A raw-text element inside a select: older parsers ignore its tag, newer ones do not.
      {"<select><xmp></select><script src=//evil.example/x.js></script></xmp>", kForbidden},
      {"<select><option>a</option></select><style>p{}</style>", ""},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", kEvents},
      {"<textarea><iframe></textarea>", ""},
      {"<p title=\"<iframe>\">x</p>", ""},
      {"<!-- <form> -->", ""},
      {"<svg/>", kForbidden},
      {"<SCRIPT/>", kForbidden},
      {"<a href=\"&#14;javascript:alert(1)\">x</a>", kControl},
      {"<a href=\"&#x20;javascript:alert(1)\">x</a>", kProtocols},
      {"<a href=java&#x0A;script&#x3A;alert(1)>x</a>", kProtocols},
      {"<img srcset=\"/a.png 1x, javascript:alert(1) 2x\">", kProtocols},
      {"<a href=\"DATA:text/HTML,x\">x</a>", kData},
      {"<a href=\"data:image/png;base64,AA\">x</a>", ""},
      {"<p>1 < 2 and 3 > 2; a&b</p>", ""},
      {"<p>x</p><", kOpen},
      {"<p title=\"x>", kOpen},
      {"<textarea>x", kOpen},
      {"<!-- x", kOpen},
      {"<a href=\"/a\" download>x</a><br/>", ""},
  };
  for (const auto& c : cases) {
    auto r = SanitizePublicPageHTML("t", c.body);
    EXPECT_EQ(r ? "" : r.error().message, c.refusal) << c.body;
  }
}

// The pages the language packs ship are served whole, with the compliance sections on and off.
TEST_F(HtmlFragments, PackagedPagesPassAsServed) {
  ComplianceSettings on = LoadComplianceSettings();
  on.Enabled = true;
  for (const std::string& locale : core::SupportedLocales())
    for (std::string_view stem : kBuiltinPageStems)
      for (const ComplianceSettings& c : {LoadComplianceSettings(), on}) {
        const std::string body = ResolvePublicPageContent(locale, stem)["page.body"];
        ASSERT_FALSE(util::trim(body).empty()) << locale << " " << stem;
        auto served = ServedPublicPageBody(stem, body, c);
        EXPECT_TRUE(served.has_value()) << locale << " " << stem << ": " << served.error().message;
      }
}

TEST_F(HtmlFragments, GluedEventsAreCleanedFromComplianceBodies) {
  EXPECT_EQ(sanitizeComplianceHTML("<img src=\"/x.png\"onerror=\"alert(1)\" alt=\"\">"),
            "<img src=\"/x.png\" alt=\"\">");
  EXPECT_EQ(sanitizeComplianceHTML("<img alt='a'onload='x()'>"), "<img alt='a'>");
  EXPECT_EQ(sanitizeComplianceHTML("<svg><a>x</a></svg>"), "<a>x</a>");
}

}  // namespace
}  // namespace zb::pub
