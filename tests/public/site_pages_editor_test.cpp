// The site-pages editor over a real socket: its guard, the selection, every action in form and
// JSON mode, and the refusals that change nothing.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "public/compliance.h"
#include "public/custom_pages.h"
#include "public/page_texts.h"
#include "site_fixture.h"

namespace zb::pub {
namespace {

using testing::kJSON;
using testing::Login;
using testing::PublicSiteTest;

// Every post goes out as the console administrator, with a form body built by form(). The optional
// query is appended to the path, and json adds the XMLHttpRequest header that switches replies to
// JSON.
class SitePagesEditor : public PublicSiteTest {
 protected:
  test::HttpReply post(std::initializer_list<std::pair<std::string, std::string>> fields, bool json = false,
                       const std::string& query = "") {
    // form() puts the suite's CSRF token first, so these posts pass the token check. A test that
    // needs a bad token builds its own body.
    return send("POST", "/admin/site-pages" + query, &admin, form(fields), json ? kJSON : test::HeaderList{});
  }
};

// An anonymous visitor is sent to login with the full target escaped as the redirect. Both the
// member and "root", a group-1 account that is not the configured admin username, get 403 on GET
// and POST. Being in group 1 is therefore not enough; only the account named in the configuration
// gets in.
TEST_F(SitePagesEditor, Guard) {
  auto anon = get("/admin/site-pages?page=help");
  EXPECT_EQ(anon.status, 302);
  EXPECT_EQ(anon.header("Location"), "/login?redirect=" + util::query_escape("/admin/site-pages?page=help"));
  for (const Login* who : {&member, &other_gid1}) {
    auto r = get("/admin/site-pages", who);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("<h1 id=\"denied-title\">No access to the console</h1>"), std::string::npos);
    auto p = send("POST", "/admin/site-pages", who, form({{"action", "save_nav"}}));
    EXPECT_EQ(p.status, 403);
  }
  auto ok = get("/admin/site-pages", &admin);
  EXPECT_EQ(ok.status, 200);
  // The title is looked up through TL, so the check follows the English language pack rather than
  // a fixed string.
  EXPECT_NE(ok.body.find("<title>" + core::TL("en", "admin.page.site_pages")), std::string::npos);
  EXPECT_NE(ok.body.find("href=\"/admin/site-pages\" class=\"active\""), std::string::npos) << "menu entry";
}

// An unknown page falls back to "terms" and an unknown language to "en". A preview link carries
// the chosen language as zb_locale.
TEST_F(SitePagesEditor, SelectionAndPreview) {
  auto unknown = get("/admin/site-pages?page=nope&content_lang=xx", &admin);
  EXPECT_NE(unknown.body.find("name=\"page\" value=\"terms\""), std::string::npos);
  EXPECT_NE(unknown.body.find("name=\"content_lang\" value=\"en\""), std::string::npos);
  auto about = get("/admin/site-pages?page=about&content_lang=zh-cn", &admin);
  EXPECT_NE(about.body.find("href=\"/about?zb_locale=zh-cn\""), std::string::npos);
  // The editor shows the language's own texts, placeholders unfilled.
  EXPECT_NE(about.body.find("{BrandURL}"), std::string::npos);
}

// Saving trims the title (" Help desk " becomes "Help desk"). It writes
// cache/public_pages/<lang>/<page>.json with < and > escaped, and answers 303 back to the editor's
// section anchor. The public page shows the new title at once.
TEST_F(SitePagesEditor, SaveResetAndRefusals) {
  auto saved = post({{"page", "help"},
                     {"content_lang", "en"},
                     {"field_page_title", " Help desk "},
                     {"field_page_body", "<p>Ask us.</p>"}});
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header("Location"), "/admin/site-pages?page=help&content_lang=en#sd-sitepages-public");
  EXPECT_EQ(
      read("cache/public_pages/en/help.json"),
      "{\n  \"page.title\": \"Help desk\",\n  \"page.body\": \"\\u003cp\\u003eAsk us.\\u003c/p\\u003e\"\n}");
  EXPECT_NE(get("/help").body.find("<h1>Help desk</h1>"), std::string::npos);

  // Each refusal is tried in form mode, which returns a plain-text message plus newline, and in
  // JSON mode, which returns message and error_code 400. The last body is 32769 bytes, one over
  // the 32768-byte limit.
  struct Refusal {
    std::string body;
    std::string message;
  } refusals[] = {
      {"<p onclick=\"x()\">a</p>", "inline event attributes are not allowed"},
      {"<a href=\"&#x6A;avascript:alert(1)\">a</a>", "javascript:/vbscript: protocols are not allowed"},
      {"<iframe src=\"/\"></iframe>", "forbidden HTML tags are not allowed"},
      {std::string(32769, 'a'), "page body exceeds max length (32768 bytes)"},
  };
  for (const auto& c : refusals) {
    auto plain = post({{"page", "help"}, {"content_lang", "en"}, {"field_page_body", c.body}});
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, c.message + "\n");
    auto json = post({{"page", "help"}, {"content_lang", "en"}, {"field_page_body", c.body}}, true);
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(body_json(json)["message"], c.message);
    EXPECT_EQ(body_json(json)["error_code"], 400);
  }
  // The title saved earlier still shows after all the refusals, so none of them overwrote the
  // stored page.
  EXPECT_NE(get("/help").body.find("<h1>Help desk</h1>"), std::string::npos);

  // The page and language come from the query, not the form. A JSON reset answers 200 with the
  // redirect in data, deletes the stored file, and the public page shows its default title again.
  auto reset = post({{"action", "reset"}}, true, "?page=help&content_lang=en");
  EXPECT_EQ(reset.status, 200);
  Json j = body_json(reset);
  EXPECT_EQ(j["data"]["redirect"], "/admin/site-pages?page=help&content_lang=en#sd-sitepages-public");
  EXPECT_EQ(j["message"], core::TL("en", "admin.site_pages.flash_reset"));
  EXPECT_FALSE(exists("cache/public_pages/en/help.json"));
  EXPECT_NE(get("/help").body.find("<h1>Help</h1>"), std::string::npos);
}

// A wrong token gives 403 with the same expiry message in both modes. Not even the
// cache/public_pages directory gets created.
TEST_F(SitePagesEditor, CsrfRefusalChangesNothing) {
  for (bool json : {false, true}) {
    auto r = send("POST", "/admin/site-pages", &admin,
                  form({{"page", "help"}, {"field_page_title", "x"}}, "wrong-token"),
                  json ? kJSON : test::HeaderList{});
    EXPECT_EQ(r.status, 403);
    if (json)
      EXPECT_EQ(body_json(r)["message"], "The form has expired; reload the page and try again.");
    else
      EXPECT_EQ(r.body, "The form has expired; reload the page and try again.\n");
  }
  EXPECT_FALSE(exists("cache/public_pages"));
}

// The stem " About-Us " is stored as "about-us": trimmed and lower-cased. With an empty label, the
// page title becomes the stem.
TEST_F(SitePagesEditor, CustomPagesThroughTheEditor) {
  auto created = post({{"action", "create_custom"}, {"custom_stem", "About-Us "}, {"custom_label", ""}}, true,
                      "?content_lang=en");
  ASSERT_EQ(created.status, 200) << created.body;
  Json j = body_json(created);
  EXPECT_EQ(j["data"]["message"], core::TL("en", "admin.site_pages.flash_custom_created"));
  EXPECT_EQ(j["data"]["redirect"], "/admin/site-pages?page=about-us&content_lang=en#sd-sitepages-public");
  EXPECT_TRUE(IsCustomPublicPageStem("about-us"));
  EXPECT_EQ(EffectivePublicPageContent("en", "about-us")["page.title"], "about-us");

  // Creating a stem that already exists is refused, and so is a stem that matches a route such as
  // "login".
  auto taken = post({{"action", "create_custom"}, {"custom_stem", "about-us"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, "page stem already exists\n");
  auto reserved = post({{"action", "create_custom"}, {"custom_stem", "login"}});
  EXPECT_EQ(reserved.body, "page stem is reserved\n");

  // With terms selected and no page named, there is nothing to delete.
  auto wrong = post({{"action", "delete_custom"}}, false, "?page=terms");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "not a custom page\n");

  // Deleting removes the stem and its stored file, then sends the editor back to "terms".
  auto deleted = post({{"action", "delete_custom"}, {"page", "about-us"}});
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(deleted.header("Location"), "/admin/site-pages?page=terms&content_lang=en#sd-sitepages-public");
  EXPECT_FALSE(IsCustomPublicPageStem("about-us"));
  EXPECT_FALSE(exists("cache/public_pages/en/about-us.json"));
}

// The sort value "abc" does not parse, and help ends up with sort 10, while terms keeps -5. The
// list is ordered by sort, so terms comes first and help second. Of five entries, privacy is
// disabled because its box was not sent.
TEST_F(SitePagesEditor, FooterLinks) {
  auto saved = post({{"action", "save_nav"},
                     {"nav_enabled_help", "1"},
                     {"nav_label_help", "Support"},
                     {"nav_sort_help", "abc"},
                     {"nav_enabled_terms", "1"},
                     {"nav_sort_terms", "-5"},
                     {"nav_enabled_about", "1"},
                     {"nav_url_about", "https://acme.test/about"}},
                    true);
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json j = body_json(saved);
  // A JSON save_nav reply carries no redirect in data.
  EXPECT_FALSE(j["data"].contains("redirect"));
  auto nav = LoadSitePagesNav();
  ASSERT_EQ(nav.size(), 5u);
  EXPECT_EQ(nav[0].Stem, "terms");
  EXPECT_EQ(nav[0].Sort, -5);
  EXPECT_EQ(nav[1].Stem, "help");
  EXPECT_EQ(nav[1].Sort, 10);
  EXPECT_FALSE(nav[2].Enabled);  // privacy: its box was not ticked
  auto home = get("/");
  // The enabled help link uses its custom label. The external about URL is opened in a new tab
  // with rel="noopener".
  EXPECT_NE(home.body.find("<a href=\"/help\">Support</a>"), std::string::npos);
  EXPECT_NE(home.body.find("<a href=\"https://acme.test/about\" target=\"_blank\" rel=\"noopener\">"),
            std::string::npos);
  EXPECT_EQ(home.body.find("<a href=\"/privacy\">"), std::string::npos);

  // The scheme is refused with "unsafe url scheme". The label stored by the last good save stays,
  // so the refused post changed nothing.
  auto bad = post({{"action", "save_nav"}, {"nav_url_help", "javascript:alert(1)"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "unsafe url scheme\n");
  EXPECT_EQ(LoadSitePagesNav()[1].Label, "Support");
  // An address whose host holds a blank is no address.
  for (const char* url : {"http://ex ample.com/", "https://ex%20ample.com/", "https://a{b}.example/"}) {
    auto blank = post({{"action", "save_nav"}, {"nav_url_help", url}});
    EXPECT_EQ(blank.status, 400) << url;
    EXPECT_EQ(blank.body, "invalid external url\n") << url;
  }
  // Help's stored URL is still its own page after these refusals.
  EXPECT_EQ(LoadSitePagesNav()[1].URL, "/help");
  // Hosts no browser accepts are refused; an address is stored and linked as a browser reads it.
  for (const char* url : {"http://ex<ample.com/", "http://>/", "http://%25/", "http://]/",
                          "http://[example.com]/", "http://example.com:99999/"}) {
    auto dead = post({{"action", "save_nav"}, {"nav_enabled_help", "1"}, {"nav_url_help", url}});
    EXPECT_EQ(dead.status, 400) << url;
    EXPECT_EQ(dead.body, "invalid external url\n") << url;
  }
  // A backslash after the host is read as a slash, as a browser reads it. The URL is stored and
  // linked with host example.com and "/@evil.com/" as its path. This save sends only help's
  // fields, and help now sorts first.
  auto slash = post({{"action", "save_nav"},
                     {"nav_enabled_help", "1"},
                     {"nav_url_help", "http://example.com\\@evil.com/"}});
  EXPECT_EQ(slash.status, 303);
  EXPECT_EQ(LoadSitePagesNav()[0].URL, "http://example.com/@evil.com/");
  EXPECT_NE(get("/").body.find("<a href=\"http://example.com/@evil.com/\" target=\"_blank\""),
            std::string::npos);
}

// The privacy page is checked as it is served: with its hand-written compliance sections taken
// out, which may join what stood around them into new markup.
TEST_F(SitePagesEditor, PrivacyPageIsCheckedAsServed) {
  // Removing a compliance section from these bodies joins the "<" before it with the text after it
  // into a script or iframe tag. The check runs on that result and refuses both. The second body
  // shows that an upper-case tag and single-quoted id are matched too.
  const std::string spliced[] = {
      "<p>Intro</p><<section id=\"ccpa\">old</section>script src=https://evil.example/x.js>",
      "<p>Intro</p><<SECTION ID='data-rights'></section>iframe src=https://evil.example/>",
  };
  for (const auto& body : spliced) {
    auto r = post({{"page", "privacy"}, {"content_lang", "en"}, {"field_page_body", body}});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "forbidden HTML tags are not allowed\n") << body;
  }
  // Neither refused body left a stored privacy file.
  EXPECT_FALSE(exists("cache/public_pages/en/privacy.json"));
  // A shape that only looks like a section inside a tag is no section: it stays as it is, inert.
  auto saved =
      post({{"page", "privacy"},
            {"content_lang", "en"},
            {"field_page_body", "<img src=x o<section id=\"data-rights\"></section>nerror=alert(1)>"}});
  EXPECT_EQ(saved.status, 303);
  auto page = get("/privacy");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("onerror"), std::string::npos);
  EXPECT_NE(page.body.find("</section>nerror=alert(1)>"), std::string::npos) << "served as it was saved";
  // A body stored before these checks (or by hand) is not served when it fails them as served.
  dir.write(
      "cache/public_pages/en/privacy.json",
      R"({"page.title": "Privacy", "page.body": "<p>Kept out</p><<section id=\"ccpa\"></section>script )"
      R"(src=https://evil.example/x.js>"})");
  page = get("/privacy");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("evil.example"), std::string::npos);
  EXPECT_EQ(page.body.find("Kept out"), std::string::npos);
  // Nor can the compliance texts be saved into that page.
  auto notices = post({{"action", "save_compliance"}, {"compliance_enabled", "1"}}, true);
  EXPECT_EQ(notices.status, 400);
  EXPECT_EQ(body_json(notices)["message"], "forbidden HTML tags are not allowed");
}

// A form-mode compliance save answers 303, stores both the flag and the title, and writes exactly
// one audit row for the administrator under site-pages.
TEST_F(SitePagesEditor, ComplianceSave) {
  auto saved = post(
      {{"action", "save_compliance"}, {"compliance_enabled", "1"}, {"compliance_cookie_title", "Cookies"}});
  EXPECT_EQ(saved.status, 303);
  EXPECT_TRUE(LoadComplianceSettings().Enabled);
  EXPECT_EQ(LoadComplianceSettings().CookieTitle, "Cookies");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action = 'settings.compliance-save' AND "
                   "target_type = 'site-pages' AND admin_id = ?",
                   {admin.id}),
            1);
  // An 81-character GDPR link is refused as too long, and no second audit row is added.
  auto refused = post({{"action", "save_compliance"}, {"compliance_gdpr_link", std::string(81, 'x')}}, true);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_json(refused)["message"], "The text is too long");
  EXPECT_EQ(audit_count("settings.compliance-save"), 1);
  // The editor shows the saved cookie title in a field limited to 120 characters.
  auto page = get("/admin/site-pages", &admin);
  EXPECT_NE(page.body.find("name=\"compliance_cookie_title\" maxlength=\"120\" value=\"Cookies\""),
            std::string::npos);
}

}  // namespace
}  // namespace zb::pub
