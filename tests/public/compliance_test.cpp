/*
 * Exercises the compliance settings store through its public calls.
 * ParseComplianceSettingsFromForm builds a ComplianceSettings, and SaveComplianceSettings
 * validates it and writes cache/compliance_settings.json. LoadComplianceSettings and the public
 * view read it back, filling blank texts with packaged ones in the locale of the bound request.
 * The PublicProject fixture gives each test its own project directory, and detail::reset_caches
 * makes the next load read the file instead of memory. The tests also cover the cleaning of notice
 * bodies, validation refusals and length edges, the privacy page sections and concurrent saves.
 */
#include "public/compliance.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/request.h"
#include "public_fixture.h"
#include "util/json.h"

namespace zb::pub {
namespace {

using testing::PublicProject;

// Each case pairs raw input with the exact cleaned output: script and head-only tags lose their
// markup but keep inner text, an event attribute is dropped even after a slash, and a javascript:
// address becomes "#", whatever its letter case and with spaces around the equals sign or inside
// the quotes.
TEST(Compliance, CleaningOfBodies) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<script>alert(1)</script>", "alert(1)"},
      {"<p onclick=\"x()\" class=\"a\">t</p>", "<p class=\"a\">t</p>"},
      {"<img/onerror=alert(1) src=\"/a.png\">", "<img src=\"/a.png\">"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a href=\"#\"alert(1)\">x</a>"},
      {"<a HREF = ' javascript:go()'>x</a>", "<a HREF=\"#\"go()'>x</a>"},
      {"<link rel=\"x\"><meta charset=\"u\"><base href=\"/\">text", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeComplianceHTML(c.in), c.out) << c.in;
}

// Adds full(), a complete enabled settings value with GDPR body "<p>g</p>" and CCPA body
// "<p>c</p>"; the refusal and edge tests each change one field of it.
class ComplianceStore : public PublicProject {
 protected:
  ComplianceSettings full() {
    return ParseComplianceSettingsFromForm(true, "GDPR", "Your rights", "<p>g</p>", "CCPA", "California",
                                           "<p>c</p>", "Cookies", "We use cookies.");
  }
};

// With no settings file, the load returns disabled settings with packaged English texts, and the
// public view hides the banner and leaves its title empty.
TEST_F(ComplianceStore, DefaultsWithoutAFile) {
  ComplianceSettings s = LoadComplianceSettings();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.CookieTitle, core::TL("en", "compliance.cookie_title"));
  EXPECT_TRUE(s.GDPRBody.starts_with("<p>You may access"));
  core::CompliancePublicView v = CompliancePublicViewForTemplate();
  EXPECT_FALSE(v.ShowCookieConsent);
  EXPECT_EQ(v.CookieConsentTitle, "");
}

// Saving with every text blank still reads back packaged texts. The file is two-space indented
// JSON with enabled first and no trailing newline. With enabled set, both the footer and the
// cookie banner show.
TEST_F(ComplianceStore, BlankSaveStoresTheDefaults) {
  ASSERT_TRUE(SaveComplianceSettings(ParseComplianceSettingsFromForm(true, "", "", "", "", "", "", "", ""))
                  .has_value());
  ComplianceSettings s = LoadComplianceSettings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.GDPRLink, core::TL("en", "compliance.gdpr_link"));
  std::string file = read("cache/compliance_settings.json");
  EXPECT_TRUE(file.starts_with("{\n  \"enabled\": true,\n  \"gdpr_link\": ")) << file;
  EXPECT_FALSE(file.ends_with("\n"));
  core::CompliancePublicView v = CompliancePublicViewForTemplate();
  EXPECT_TRUE(v.ShowComplianceFooter && v.ShowCookieConsent);
  EXPECT_EQ(v.ComplianceCCPALink, s.CCPALink);
}

// The form shows the defaults in the administrator's language; saved with only the banner text
// changed, the other texts are not frozen in that language: each visitor reads their own.
TEST_F(ComplianceStore, TextsLeftAsTheDefaultsFollowTheReader) {
  // Runs once with an English administrator and a Chinese reader, then the reverse, so a text
  // frozen in either direction would show.
  struct Case {
    const char* admin;
    const char* reader;
  } cases[] = {{"en", "zh-cn"}, {"zh-cn", "en"}};
  for (const auto& c : cases) {
    http::Request admin, reader;
    core::ContextWithLocale(admin, c.admin);
    core::ContextWithLocale(reader, c.reader);
    ComplianceSettings shown;
    {
      // The binding lasts for this block only, so the defaults are loaded in the administrator's
      // locale.
      core::RequestBinding bound(&admin);
      shown = LoadComplianceSettings();
    }
    shown.Enabled = true;
    shown.CookieBody = "Our own banner.";
    // Padding the title with spaces shows that a default is still recognised after trimming, not
    // only on an exact match.
    shown.GDPRTitle = "  " + shown.GDPRTitle + " ";
    ASSERT_TRUE(SaveComplianceSettings(shown).has_value()) << c.admin;
    Json file = Json::parse(read("cache/compliance_settings.json"));
    // Every text equal to a packaged default is written as an empty string, while the changed
    // banner body is stored as typed.
    for (const char* key :
         {"gdpr_link", "gdpr_title", "gdpr_body", "ccpa_link", "ccpa_title", "ccpa_body", "cookie_title"})
      EXPECT_EQ(file[key], "") << c.admin << " " << key;
    EXPECT_EQ(file["cookie_body"], "Our own banner.") << c.admin;
    core::RequestBinding bound(&reader);
    ComplianceSettings read_back = LoadComplianceSettings();
    EXPECT_EQ(read_back.GDPRTitle, core::TL(c.reader, "compliance.gdpr_title")) << c.admin;
    EXPECT_EQ(read_back.CookieTitle, core::TL(c.reader, "compliance.cookie_title")) << c.admin;
    EXPECT_EQ(read_back.CCPALink, core::TL(c.reader, "compliance.ccpa_link")) << c.admin;
    EXPECT_EQ(read_back.CookieBody, "Our own banner.") << c.admin;
    // An empty privacy body still gets a CCPA section headed in the reader's language, because the
    // blank title resolves when read.
    EXPECT_NE(ApplyComplianceToPrivacyBody("").find(core::TL(c.reader, "compliance.ccpa_title")),
              std::string::npos);
  }
  // What the administrator wrote stays as written for every reader.
  ASSERT_TRUE(SaveComplianceSettings(full()).has_value());
  // A title that matches no packaged text is stored as given.
  EXPECT_EQ(Json::parse(read("cache/compliance_settings.json"))["gdpr_title"], "Your rights");
}

// Each case changes one field of full() and names the exact refusal. An 81-character GDPR link, a
// 121-character CCPA title, a 961-character banner body and a 32769-character notice body are too
// long. A body holding only an iframe cleans to nothing, which is refused as empty.
TEST_F(ComplianceStore, Refusals) {
  struct Case {
    void (*change)(ComplianceSettings&);
    const char* error;
  } cases[] = {
      {[](ComplianceSettings& s) { s.GDPRLink = std::string(81, 'a'); }, "The text is too long"},
      {[](ComplianceSettings& s) { s.CCPATitle = std::string(121, 'a'); }, "The text is too long"},
      {[](ComplianceSettings& s) { s.CookieBody = std::string(961, 'a'); }, "The text is too long"},
      {[](ComplianceSettings& s) { s.GDPRBody = "<iframe src=\"x\">"; }, "The notice text cannot be empty"},
      {[](ComplianceSettings& s) { s.CCPABody = std::string(32769, 'a'); }, "The notice text is too long"},
      // What the cleaning cannot see once references are decoded.
      {[](ComplianceSettings& s) { s.GDPRBody = "<a href=\"&#106;avascript:alert(1)\">x</a>"; },
       "javascript:/vbscript: protocols are not allowed"},
      {[](ComplianceSettings& s) { s.GDPRBody = "<a href=\"java\tscript:alert(1)\">x</a>"; },
       "javascript:/vbscript: protocols are not allowed"},
      {[](ComplianceSettings& s) { s.CCPABody = "<p o&#110;click=\"x()\">t</p>"; },
       "inline event attributes are not allowed"},
  };
  // A valid save comes first, so the final checks can show that every refused save left the file
  // and the loaded settings untouched.
  ASSERT_TRUE(SaveComplianceSettings(full()).has_value());
  std::string before = read("cache/compliance_settings.json");
  for (const auto& c : cases) {
    ComplianceSettings s = full();
    c.change(s);
    auto r = SaveComplianceSettings(s);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(read("cache/compliance_settings.json"), before);
  EXPECT_EQ(LoadComplianceSettings().GDPRBody, "<p>g</p>");
}

// Each value sits exactly at its limit and is accepted. The 120 title characters are multi-byte,
// so the title limit is not counted in bytes.
TEST_F(ComplianceStore, LimitsAtTheEdge) {
  ComplianceSettings s = full();
  s.GDPRLink = std::string(80, 'a');
  s.CookieBody = std::string(960, 'b');
  s.GDPRTitle = "";
  for (int i = 0; i < 120; ++i) s.GDPRTitle += "権";
  s.CCPABody = std::string(32768, 'c');
  EXPECT_TRUE(SaveComplianceSettings(s).has_value());
}

// Removing an inner tag or attribute can leave pieces that join into a new one, so cleaning must
// repeat until a pass changes nothing. validate_compliance returns the cleaned settings without
// writing a file.
TEST_F(ComplianceStore, NestedTagsAreCleanedUntilNothingChanges) {
  ComplianceSettings s = full();
  s.GDPRBody = "<p>a</p><scr<script>ipt>alert(1)</scr</script>ipt><p on onx=\"1\"click=2>b</p>";
  auto v = validate_compliance(s);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(v->GDPRBody.find("<script"), std::string::npos) << v->GDPRBody;
  EXPECT_EQ(v->GDPRBody.find("onclick"), std::string::npos) << v->GDPRBody;
  EXPECT_FALSE(exists("cache/compliance_settings.json"));
}

// The old ccpa and data-rights sections are matched whatever their tag case, attribute order,
// quoting or spacing. They are removed while compliance is off. Once it is saved enabled, new
// sections are appended GDPR first, with the title HTML-escaped and the body inserted as saved.
TEST_F(ComplianceStore, PrivacySections) {
  const std::string body =
      "<p>Intro</p>\n<SECTION ID = 'ccpa'>old ccpa</section>\n<section class=\"x\" id=\"data-rights\">old "
      "gdpr\n</SECTION>";
  EXPECT_EQ(ApplyComplianceToPrivacyBody(body), "<p>Intro</p>");
  ComplianceSettings s = full();
  s.GDPRTitle = "Rights & <duties>";
  ASSERT_TRUE(SaveComplianceSettings(s).has_value());
  EXPECT_EQ(ApplyComplianceToPrivacyBody(body),
            "<p>Intro</p>\n<section id=\"data-rights\"><h2>Rights &amp; &lt;duties&gt;</h2><p>g</p></section>"
            "<section id=\"ccpa\"><h2>California</h2><p>c</p></section>");
  // With nothing to replace, the privacy body equals the builder's output for the saved texts; the
  // builder returns an empty string when its enabled flag is false.
  EXPECT_EQ(
      ApplyComplianceToPrivacyBody(""),
      BuildCompliancePrivacySectionsHTML(true, "", s.GDPRTitle, "<p>g</p>", "", "California", "<p>c</p>"));
  EXPECT_EQ(BuildCompliancePrivacySectionsHTML(false, "a", "b", "c", "d", "e", "f"), "");
}

// A field of the wrong type makes the whole file read as defaults with compliance off. A file with
// bytes before the JSON, a capitalised Enabled key and a blank title still loads, and the blank
// title falls back to the packaged text.
TEST_F(ComplianceStore, BrokenFileReadsAsDefaultsOff) {
  dir.write("cache/compliance_settings.json", "{\"enabled\":true,\"gdpr_link\":7}");
  EXPECT_FALSE(LoadComplianceSettings().Enabled);
  // Drops the cached settings so the next load reads the newly written file.
  detail::reset_caches();
  dir.write("cache/compliance_settings.json", "\xEF\xBB\xBF{\"Enabled\":true,\"cookie_title\":\"  \"}");
  ComplianceSettings s = LoadComplianceSettings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.CookieTitle, core::TL("en", "compliance.cookie_title"));
}

// A file written by an earlier version holds the packaged texts of the language of the day it
// was saved: they follow each reader all the same, while a text of the administrator's own stays.
TEST_F(ComplianceStore, DefaultsFrozenInAnOlderFileFollowTheReader) {
  // Packaged English texts written literally, beside one banner body of the administrator's own.
  Json file = {{"enabled", true},
               {"gdpr_link", core::TL("en", "compliance.gdpr_link")},
               {"gdpr_title", core::TL("en", "compliance.gdpr_title")},
               {"ccpa_title", core::TL("en", "compliance.ccpa_title")},
               {"cookie_title", core::TL("en", "compliance.cookie_title")},
               {"cookie_body", "Our own banner."}};
  dir.write("cache/compliance_settings.json", file.dump(2));
  http::Request reader;
  core::ContextWithLocale(reader, "zh-cn");
  core::RequestBinding bound(&reader);
  ComplianceSettings s = LoadComplianceSettings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.GDPRLink, core::TL("zh-cn", "compliance.gdpr_link"));
  EXPECT_EQ(s.GDPRTitle, core::TL("zh-cn", "compliance.gdpr_title"));
  EXPECT_EQ(s.CCPATitle, core::TL("zh-cn", "compliance.ccpa_title"));
  EXPECT_EQ(s.CookieTitle, core::TL("zh-cn", "compliance.cookie_title"));
  // Makes sure the two locales really differ here, otherwise the check above would pass without
  // any switch of language.
  EXPECT_NE(s.CookieTitle, core::TL("en", "compliance.cookie_title"));
  EXPECT_EQ(s.CookieBody, "Our own banner.");
}

// Eight threads save at once, each with a title and body carrying the same number. The loaded
// record must pair them, so no two saves interleave, and after a cache reset the file must hold
// the same record as memory.
TEST_F(ComplianceStore, ConcurrentSavesLeaveOneWholeRecord) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      ComplianceSettings s = full();
      s.CookieTitle = "title " + std::to_string(i);
      s.CookieBody = "body " + std::to_string(i);
      EXPECT_TRUE(SaveComplianceSettings(s).has_value());
    });
  for (auto& t : threads) t.join();
  ComplianceSettings mem = LoadComplianceSettings();
  // substr(6) skips "title " and substr(5) skips "body ", leaving each thread's number, for
  // example "3" on both sides.
  EXPECT_EQ(mem.CookieTitle.substr(6), mem.CookieBody.substr(5));
  detail::reset_caches();
  EXPECT_EQ(LoadComplianceSettings().CookieTitle, mem.CookieTitle);  // the file agrees with memory
}

}  // namespace
}  // namespace zb::pub
