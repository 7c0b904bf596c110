// The installation's page templates: they all compile, every text they show is in both
// language packs, the not-found page renders through the renderer, and the three page shells
// render well-formed pages with an empty record and with a full one.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/config.h"
#include "core/i18n.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "support/page/page_records.h"
#include "support/page/page_set.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace zb::core {
namespace {

namespace fs = std::filesystem;
// Templates, language packs and browser fixtures are all read from the source tree that
// ZB_SOURCE_DIR names at build time.
const std::string kSource = ZB_SOURCE_DIR;

// Returns the whole file as one string, so the JSON parser and the regex scan below see its
// complete text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts matches that may overlap, because each search resumes one character after the last hit.
// For example, "aa" in "aaa" counts 2.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Checks that elements open and close in order; "" when they do, else the first problem.
std::string nestingProblem(const std::string& html) {
  // These elements never get a closing tag, so they are not pushed. Any other element written
  // without a closing tag must end in "/>", or it is reported as never closed.
  static const std::set<std::string> kVoid = {"meta", "link", "img", "input", "br", "hr", "source", "wbr"};
  // This is a stack of element names that are still open, with the innermost at the back.
  std::vector<std::string> open;
  // Each '<' starts a tag. The next search begins just past it, so text between tags is never
  // examined.
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    // Doctypes and comments both start with "<!". They are passed over without being pushed or
    // matched.
    if (html.compare(i, 2, "<!") == 0) continue;
    size_t end = html.find('>', i);
    // A '<' with no later '>' ends the check at once and reports its offset.
    if (end == std::string::npos) return "unterminated tag at " + std::to_string(i);
    bool closing = html[i + 1] == '/';
    size_t n = i + (closing ? 2 : 1);
    // The name runs up to whitespace, '/' or '>'. So "<br/>" yields "br" and "<div class=x>"
    // yields "div".
    size_t name_end = html.find_first_of(" \t\n/>", n);
    std::string name = html.substr(n, name_end - n);
    if (closing) {
      // A closing tag must match the innermost open element. For example, "<div><p></div>" reports
      // "</div> closes <p>".
      if (open.empty() || open.back() != name)
        return "</" + name + "> closes <" + (open.empty() ? std::string("nothing") : open.back()) + ">";
      open.pop_back();
    } else if (!kVoid.contains(name) && html[end - 1] != '/') {
      open.push_back(name);
    }
    // Script text is not markup. The index moves to one before "</script>", so the loop's next
    // find lands on that closing tag and pops "script". Without a "</script>", the index becomes
    // npos-1, the next find returns npos, and the loop ends with script reported as never closed.
    if (!closing && name == "script") i = html.find("</script>", end) - 1;
  }
  // Anything still open is a problem; the message names the innermost element.
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

// Keys the templates translate, from T "key" and Tf "key" calls.
std::set<std::string> templateKeys() {
  std::set<std::string> keys;
  // Only literal quoted keys are collected. The \b keeps a T that ends a longer word from counting
  // as a call, and capture 1 is the key.
  static const std::regex call(R"re(\b(?:T|Tf) "([^"]+)")re");
  // Each entry directly under template/default is handed to HtmlFilesIn, and every file it returns
  // is scanned.
  for (const auto& dir : fs::directory_iterator(kSource + "/template/default"))
    for (const auto& f : test::HtmlFilesIn(dir.path())) {
      std::string text = readFile(f);
      // Every match in the file is taken, not only the first; the set drops keys used more than
      // once.
      for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
        keys.insert((*it)[1]);
    }
  return keys;
}

class InstalledPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app name, the icon class and the icon colour written here reappear in the expectations
    // below: in the title, the image alt text, the badge colour and the letter "A".
    dir.write(
        "config.json",
        R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},)"
        R"("app":{"name":"Acme Insights","logo":"Acme Insights","logo_icon":"bx-bar-chart-alt-2","logo_icon_color":"#0f766e"},)"
        R"("language":{"default":"en","enable_switch":true}})");
    ASSERT_TRUE(LoadConfig(dir.str() + "/config.json").has_value());
    // The templates are compiled from kSource's own template tree, so the project root is set
    // before ReloadTemplates runs.
    SetProjectRoot(kSource);
    set_language_dir(kSource + "/language");
    ASSERT_TRUE(InitLocales().has_value());
    // This fills the renderer's set that RenderBytes uses. It is separate from the page set loaded
    // next.
    auto r = ReloadTemplates();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // This set also holds the browser fixture pages (fixture_public.html and the others).
    // ExecutePage runs them with the record exactly as passed, without completing it.
    auto s = test::LoadPageSet(kSource, {kSource + "/tests/browser/fixtures"});
    ASSERT_TRUE(s.has_value()) << s.error().message;
    set = std::move(*s);
  }
  // The root is cleared so that the next test starts without kSource as its project root.
  void TearDown() override { SetProjectRoot(""); }

  // d is taken by value, so the fields RenderBytes fills in do not reach the caller. On failure
  // the test is marked failed and "" is returned, so the caller's finds fail instead of crashing.
  std::string render404(TemplateData d) {
    auto r = RenderBytes("404.html", d);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : "";
  }
  // Completes the record as the renderer does, then lets the caller change it.
  TemplateData completed(TemplateData d) {
    // The 404 page is rendered only for its side effect: RenderBytes fills the record's derived
    // fields. The output is discarded.
    EXPECT_TRUE(RenderBytes("404.html", d).has_value());
    return d;
  }
  // The record is used exactly as given, so changes a test makes after completed() are what the
  // page sees.
  std::string page(const std::string& name, const TemplateData& d) {
    auto r = test::ExecutePage(*set, name, d);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message);
    return r ? *r : "";
  }

  test::TempDir dir;
  std::unique_ptr<tmpl::TemplateSet> set;
};

TEST_F(InstalledPages, EveryTranslatedTextIsInBothLanguagePacks) {
  std::set<std::string> keys = templateKeys();
  // This guards the scan itself: an empty key set would let the loop below pass without checking
  // anything.
  ASSERT_GT(keys.size(), 30u);
  for (const char* pack : {"en", "zh-cn"}) {
    // Every JSON file of a pack is loaded and merged.
    Json merged = Json::object();
    for (const auto& f : fs::directory_iterator(kSource + "/language/" + pack)) {
      if (f.path().extension() != ".json") continue;
      auto j = util::json_parse(readFile(f.path()));
      ASSERT_TRUE(j.has_value()) << f.path();
      // update overwrites keys already present, so a key defined in two files of a pack keeps the
      // value from the file iterated last.
      merged.update(*j);
    }
    for (const auto& k : keys) {
      auto it = merged.find(k);
      // The key must exist, hold a string and not be empty. A present but blank text still fails.
      EXPECT_TRUE(it != merged.end() && it->is_string() && !it->get<std::string>().empty())
          << "key \"" << k << "\" missing from " << pack;
    }
  }
}

TEST_F(InstalledPages, NotFoundPage) {
  struct Case {
    const char* locale;
    bool admin_user;
    const char* lang_attr;
    const char* heading;
    const char* second_link;  // "" for none
  };
  // The empty locale falls back to the configured default "en". "zh" renders as "zh-CN". Only the
  // case with a signed-in user expects the /admin link.
  const Case cases[] = {
      {"", false, "<html lang=\"en\">", "<h1>Page not found</h1>", ""},
      {"zh", false, "<html lang=\"zh-CN\">", "<h1>页面未找到</h1>", ""},
      {"en", true, "<html lang=\"en\">", "<h1>Page not found</h1>", "href=\"/admin\""},
  };
  for (const Case& c : cases) {
    TemplateData d;
    d.Locale = c.locale;
    // The path carries markup and an ampersand. It must come out escaped inside <code> and never
    // as a raw script tag.
    d.ErrorPath = "/a<script>alert(1)</script>&b";
    if (c.admin_user) d.User = UserInfo{1, "admin", "", 1, true};
    std::string out = render404(d);
    // Later failures are tagged with the locale; the first case shows an empty trace.
    SCOPED_TRACE(c.locale);
    EXPECT_NE(out.find(c.lang_attr), std::string::npos);
    EXPECT_NE(out.find(c.heading), std::string::npos);
    EXPECT_NE(out.find("<code>/a&lt;script&gt;alert(1)&lt;/script&gt;&amp;b</code>"), std::string::npos);
    EXPECT_EQ(out.find("<script>alert"), std::string::npos);
    EXPECT_NE(out.find("<a class=\"btn\" href=\"/\">"), std::string::npos);
    // A non-empty second_link means that case expects a second link.
    if (*c.second_link) {
      EXPECT_NE(out.find(c.second_link), std::string::npos);
    }
    // No title from the handler: the site name.
    EXPECT_NE(out.find("<title>Acme Insights</title>"), std::string::npos);
    EXPECT_NE(out.find("href=\"/static/css/app.css?v="), std::string::npos);
    // Each locale's 404 page must also nest correctly.
    EXPECT_EQ(nestingProblem(out), "");
  }
}

TEST_F(InstalledPages, ShellsRenderAnEmptyRecord) {
  // A record nobody completed: every field at its zero value.
  for (const char* name : {"fixture_public.html", "fixture_user.html", "fixture_admin.html", "404.html"}) {
    // A default-constructed record goes straight to ExecutePage. No field is derived, so the
    // shells must cope with every field at its zero value.
    std::string out = page(name, TemplateData{});
    SCOPED_TRACE(name);
    EXPECT_EQ(nestingProblem(out), "");
    EXPECT_EQ(out.find("ZgotmplZ"), std::string::npos);
    // The language switch and the cookie banner both stay off while the record carries none of
    // their fields, even though the config enables switching.
    EXPECT_EQ(out.find("lang-switch"), std::string::npos);
    EXPECT_EQ(out.find("data-cookie-banner"), std::string::npos);
    EXPECT_NE(out.find("href=\"/login\""), std::string::npos);  // nobody signed in
  }
}

TEST_F(InstalledPages, UserPanelShell) {
  // The record is completed first, then rendered as the user panel shell.
  TemplateData d = completed(test::UserPanelRecord(3));
  std::string out = page("fixture_user.html", d);
  EXPECT_EQ(nestingProblem(out), "");
  // This counts every anchor whose href starts with "/user/". Adding or removing a menu entry
  // changes 11.
  EXPECT_EQ(count(out, "<a href=\"/user/"), 11u);  // ten reports and the password page
  EXPECT_NE(out.find("<a href=\"/user/pages\" class=\"active\" aria-current=\"page\">"), std::string::npos);
  // Exactly one menu entry may be marked as the current page.
  EXPECT_EQ(count(out, "class=\"active\" aria-current=\"page\""), 1u);
  // Site names are escaped both in the selected option and in the other entries.
  EXPECT_NE(out.find("<option value=\"Vb2Kc9sPq4Lm8XwT0rZa1e\" selected>Acme Docs &amp; Help</option>"),
            std::string::npos);
  EXPECT_NE(out.find("Marketing site &lt;beta&gt;"), std::string::npos);
  EXPECT_NE(out.find("name=\"day_from\" value=\"2024-05-01\""), std::string::npos);
  EXPECT_NE(out.find("<input type=\"hidden\" name=\"site_ref\" value=\"Vb2Kc9sPq4Lm8XwT0rZa1e\">"),
            std::string::npos);
  // Two locales, each option a link to this page in it.
  EXPECT_NE(out.find("data-cookie=\"zb_locale\""), std::string::npos);
  EXPECT_NE(out.find("href=\"/?zb_locale=zh-cn\""), std::string::npos);
  // Sign-out and the site switch post the form token.
  EXPECT_NE(out.find("<form class=\"sign-out\" method=\"post\" action=\"/logout\">\n<input type=\"hidden\" "
                     "name=\"csrf_token\" value=\"" +
                     d.CSRFToken + "\">"),
            std::string::npos);
  EXPECT_NE(
      out.find("<form class=\"site-switch\" method=\"post\" action=\"/user/set-site\" data-site-switch>\n"
               "<input type=\"hidden\" name=\"csrf_token\" value=\"" +
               d.CSRFToken + "\">"),
      std::string::npos);
  // Sign-out exists only as a POST form that carries the token, never as a plain link.
  EXPECT_EQ(out.find("href=\"/logout\""), std::string::npos);

  // Only the console administrator is shown the way to the console.
  EXPECT_EQ(out.find("href=\"/admin\""), std::string::npos);
  // The flag is turned on for one render and turned back off, so the renders that follow see the
  // ordinary user again.
  d.User->IsAdmin = true;
  EXPECT_NE(page("fixture_user.html", d).find("<a class=\"appbar-link\" href=\"/admin\""), std::string::npos);
  d.User->IsAdmin = false;

  d.ShowDayRangeNav = false;
  // emplace() leaves an empty site list that is present but has no entries. The page then drops
  // the site selector and offers the add-site link.
  d.UserSites.emplace();
  out = page("fixture_user.html", d);
  EXPECT_EQ(out.find("data-day-range"), std::string::npos);
  EXPECT_EQ(out.find("<select"), std::string::npos);
  EXPECT_NE(out.find("href=\"/user/sites/add\""), std::string::npos);
}

TEST_F(InstalledPages, ConsoleShell) {
  TemplateData d = completed(test::ConsoleRecord());
  // This turns on the administrator's notice settings. Their head HTML and footer embed are what
  // the last two checks test.
  test::EnableNoticeSettings(d);
  std::string out = page("fixture_admin.html", d);
  EXPECT_EQ(nestingProblem(out), "");
  // Every console page of the menu (template/default/admin/layout_admin.html, one line each).
  for (const char* href : {"/admin", "/admin/users", "/admin/sites", "/admin/event-tables", "/admin/settings",
                           "/admin/settings#cfg-schema", "/admin/product-agreement"})
    EXPECT_NE(out.find("<a href=\"" + std::string(href) + "\""), std::string::npos) << href;
  // The way back to the user panel.
  EXPECT_NE(out.find("href=\"/user/dashboard\""), std::string::npos);
  // The record's current page marks the users entry active.
  EXPECT_NE(out.find("<a href=\"/admin/users\" class=\"active\""), std::string::npos);
  EXPECT_NE(
      out.find("<form class=\"sign-out\" method=\"post\" action=\"/admin/logout\">\n<input type=\"hidden\" "
               "name=\"csrf_token\" value=\"" +
               d.CSRFToken + "\">"),
      std::string::npos);
  // The console shell has no link to the user password page.
  EXPECT_EQ(out.find("/user/password"), std::string::npos);
  // Console pages never carry the administrator's footer HTML; the head HTML they do.
  EXPECT_EQ(out.find("custom-footer-embed"), std::string::npos);
  EXPECT_NE(out.find("<meta name=\"x-custom-head\" content=\"1\">"), std::string::npos);
}

TEST_F(InstalledPages, FooterAndNotices) {
  TemplateData d = completed(test::PublicRecord());
  std::string plain = page("fixture_public.html", d);
  EXPECT_EQ(plain.find("footer-links"), std::string::npos);
  EXPECT_EQ(plain.find("data-cookie-banner"), std::string::npos);
  // The checks below test the version-on state, so they need the fixture record to start with the
  // version shown.
  ASSERT_TRUE(d.FooterShowDevVersion);
  EXPECT_NE(plain.find(">" + d.CopyrightMeta + "</a>"), std::string::npos);
  EXPECT_NE(plain.find("href=\"" + d.BrandURL + "\" target=\"_blank\" rel=\"noopener\""), std::string::npos);

  // The notices are turned on and the dev version is turned off together. The second render checks
  // both the links and the banner, and that the version is gone.
  test::EnableNoticeSettings(d);
  d.FooterShowDevVersion = false;
  std::string out = page("fixture_public.html", d);
  EXPECT_EQ(nestingProblem(out), "");
  EXPECT_NE(out.find("<a href=\"/help\">Help</a>"), std::string::npos);
  EXPECT_NE(
      out.find("<a href=\"https://status.example.org/\" target=\"_blank\" rel=\"noopener\">Status page"),
      std::string::npos);
  EXPECT_NE(out.find("<a href=\"/privacy#data-rights\">Data rights &amp; GDPR</a>"), std::string::npos);
  EXPECT_NE(out.find("<a href=\"/privacy#ccpa\">"), std::string::npos);
  // The cookie banner is rendered but starts hidden.
  EXPECT_NE(out.find("data-cookie-banner hidden"), std::string::npos);
  EXPECT_NE(out.find("<strong id=\"cookie-banner-title\">Cookies &amp; privacy</strong>"), std::string::npos);
  EXPECT_NE(out.find("<div class=\"custom-footer-embed\" data-embed=\"footer\"></div>"), std::string::npos);
  EXPECT_EQ(out.find(d.Version), std::string::npos) << "version shown while FooterShowDevVersion is off";
}

TEST_F(InstalledPages, Logos) {
  TemplateData d = completed(test::PublicRecord());
  // Text logo with an icon class: the letter badge in the icon colour.
  std::string out = page("fixture_public.html", d);
  // The badge takes its background from logo_icon_color in the config, at 28px.
  EXPECT_NE(out.find("style=\"background: #0f766e; width: 28px; height: 28px"), std::string::npos);
  // The letter badge is the first letter of the logo text "Acme Insights".
  EXPECT_NE(out.find("<i class=\"bx bx-bar-chart-alt-2\"></i><span class=\"brand-letter\">A</span>"),
            std::string::npos);
  // A stock logo without an icon: the product mark.
  d.LogoIcon.clear();
  d.LogoCustom = false;
  d.LogoIconShape = "circle";
  out = page("fixture_public.html", d);
  EXPECT_NE(out.find("brand-icon brand-mark circle"), std::string::npos);
  // An image logo: its text is the site name.
  d.LogoType = "image";
  d.LogoURL = "/cache/logo/acme.png";
  d.LogoText = d.SiteName;
  out = page("fixture_public.html", d);
  EXPECT_NE(out.find("<img class=\"brand-image\" src=\"/cache/logo/acme.png\" alt=\"Acme Insights\">"),
            std::string::npos);
  EXPECT_EQ(out.find("brand-text"), std::string::npos);
  // The user panel falls back to the main logo when it has none of its own.
  TemplateData u = completed(test::UserPanelRecord(1));
  // Clearing the user panel's own logo type makes the panel use the main logo, linked to the
  // dashboard.
  u.UserLogoType.clear();
  out = page("fixture_user.html", u);
  EXPECT_NE(out.find("<a class=\"brand\" href=\"/user/dashboard\"><span class=\"brand-icon\""),
            std::string::npos);
}

}  // namespace
}  // namespace zb::core
