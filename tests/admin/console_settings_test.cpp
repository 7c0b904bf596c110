// The settings save (clamps, refusals that change nothing, JSON mode, audit), the settings page,
// the product agreement and the two schema endpoints.
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/console_fixture.h"
#include "core/brand.h"
#include "core/page/logo.h"
#include "core/schema_migrations.h"
#include "public/compliance.h"
#include "public/detail.h"
#include "public/handlers.h"
#include "public/site_embed.h"
#include "util/fs.h"

namespace zb::admin::testing {
namespace {

// A complete, valid settings form; a case overrides fields.
std::map<std::string, std::string> valid_settings() {
  // Each case copies this map and overrides or erases a few fields, so every save sends the whole
  // form, as the browser does. Any field a case does not touch keeps the value saved here.
  return {{"app_name", "Acme Insights"},      {"app_keywords", "analytics"},
          {"app_description", "Numbers."},    {"register_enabled", "1"},
          {"default_max_sites", "5"},         {"default_max_events_month", "2000"},
          {"collect_max_body_bytes", "4096"}, {"collect_max_batch_events", "20"},
          {"collect_rate_per_minute", "60"},  {"language_default", "en"},
          {"language_enable_switch", "1"}};
}

// Builds the urlencoded POST body with the token first and then every field. Because std::map
// iterates in key order, {"b":"2","a":"1"} with the default token gives
// "csrf_token=<kCSRF>&a=1&b=2". The csrf parameter lets a case send a wrong token.
std::string settings_body(std::map<std::string, std::string> fields, std::string_view csrf = kCSRF) {
  std::string out = "csrf_token=" + std::string(csrf);
  for (const auto& [k, v] : fields) out += "&" + util::query_escape(k) + "=" + util::query_escape(v);
  return out;
}

// Returns s copied n times. With a multibyte s, the result has n characters but more bytes:
// repeat("统", 65) is 65 characters and 195 UTF-8 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class SettingsTest : public ConsoleTest {
 protected:
  // After a fatal failure in the base setup, nothing below runs. The caches are cleared and the
  // site embed cache reloaded, so the embed and compliance values checked later come from this
  // test's own directory.
  void SetUp() override {
    ConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    // The settings files of this test's directory, nothing held from another test.
    pub::detail::reset_caches();
    ASSERT_TRUE(pub::LoadSiteEmbedCache().has_value());
  }
  void TearDown() override {
    // Clears the caches and reloads again, so a later test never sees the embed HTML this test
    // saved.
    pub::detail::reset_caches();
    (void)pub::LoadSiteEmbedCache();
    ConsoleTest::TearDown();
  }
  std::string config_text() { return file_text("config.json"); }
  // A file of the test directory, "(missing)" when there is none.
  std::string file_text(const std::string& name) {
    // Paths are relative to the per-test directory. A file that does not exist reads as
    // "(missing)" rather than failing, so a comparison of two snapshots also catches a file that a
    // save created.
    auto t = util::read_file(dir.str() + "/" + name);
    return t ? *t : "(missing)";
  }
  // Every file a settings save may write.
  std::string all_files() {
    // Joins the three files with "|" into one snapshot string. Two snapshots compare equal only if
    // no file was written, created or changed in between.
    return config_text() + "|" + file_text("cache/site_embed.json") + "|" +
           file_text("cache/compliance_settings.json");
  }
  Json config_json() {
    // A parse failure is recorded as a test failure but returns an empty Json. The caller's
    // lookups then fail their own checks instead of crashing the test.
    auto j = util::json_parse(config_text());
    EXPECT_TRUE(j.has_value());
    return j ? *j : Json();
  }
  // Defaults to the kJSON headers, so the reply is the JSON answer. Passing {} gives the plain
  // form answer, which redirects on success and returns text on refusal.
  test::HttpReply save(std::map<std::string, std::string> fields, test::HeaderList h = kJSON) {
    return send("POST", "/admin/settings", &admin, settings_body(std::move(fields)), std::move(h));
  }
};

TEST_F(SettingsTest, SavesEveryKeyWithItsClamps) {
  struct Case {
    const char* field;
    const char* value;
    const char* block;
    const char* key;
    Json stored;
  };
  // The table shows how each field is clamped. Empty or unparsable input, "1.5" included, takes
  // the default: 65536, 3, 50 or 600. A number below the minimum is raised to it, for example 100
  // to 1024 and 0 to 1. A negative monthly quota becomes 0. Only "1" turns a switch on. Text is
  // trimmed, and a blank name takes the brand's own name.
  const Case cases[] = {
      {"default_max_events_month", "-5", "quota", "default_max_events_month", 0},
      {"default_max_events_month", " 700 ", "quota", "default_max_events_month", 700},
      {"collect_max_body_bytes", "100", "collect", "max_body_bytes", 1024},
      {"collect_max_body_bytes", "", "collect", "max_body_bytes", 65536},
      {"default_max_sites", "abc", "quota", "default_max_sites", 3},
      {"default_max_sites", "0", "quota", "default_max_sites", 1},
      {"default_max_sites", "1.5", "quota", "default_max_sites", 3},
      {"collect_max_batch_events", "-1", "collect", "max_batch_events", 1},
      {"collect_max_batch_events", "", "collect", "max_batch_events", 50},
      {"collect_rate_per_minute", "0", "collect", "rate_per_minute", 1},
      {"collect_rate_per_minute", "x", "collect", "rate_per_minute", 600},
      {"register_enabled", "0", "app", "register_enabled", false},
      {"register_enabled", "1", "app", "register_enabled", true},
      {"register_enabled", "yes", "app", "register_enabled", false},
      {"language_enable_switch", "on", "language", "enable_switch", false},
      {"language_default", " ZH-Hans ", "language", "default", "zh-cn"},
      {"app_name", "", "app", "name", "Zembrite"},
      {"app_name", "  Shop stats  ", "app", "name", "Shop stats"},
      {"app_keywords", " a, b ", "app", "keywords", "a, b"},
  };
  // Each case starts again from the complete form with one field changed, so a failure points to
  // that one field. SCOPED_TRACE labels the failure with field=value.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    auto fields = valid_settings();
    fields[c.field] = c.value;
    auto r = save(fields);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_json(r)["success"], true);
    Json j = config_json();
    // The field name in the form and the key in config.json can differ. For example,
    // collect_max_body_bytes is stored as collect.max_body_bytes, so each case names both the
    // block and the key.
    EXPECT_EQ(j[c.block][c.key], c.stored);
    // The published configuration follows the file.
    EXPECT_EQ(core::GetConfig()->language.available, core::SupportedLocales());
  }
}

TEST_F(SettingsTest, AbsentSwitchesAreWrittenAsExplicitFalse) {
  auto fields = valid_settings();
  // An unchecked checkbox is not sent at all. Erasing both switches is what a browser does when
  // the boxes are unchecked.
  fields.erase("register_enabled");
  fields.erase("language_enable_switch");
  ASSERT_EQ(save(fields).status, 200);
  Json j = config_json();
  // An absent switch is written as false, not left out of the file. This also overrides the true
  // value that an earlier save might have stored.
  EXPECT_EQ(j["app"]["register_enabled"], false);
  EXPECT_EQ(j["language"]["enable_switch"], false);
  // Beyond the file, the in-memory configuration must already report registration as off when the
  // save returns.
  EXPECT_FALSE(core::GetConfig()->app.IsRegisterEnabled());
}

// A single message shared by every forbidden http-equiv case below.
constexpr const char* kHeadHttpEquiv =
    "meta HTML validation failed: only content-type, content-language, default-style, x-ua-compatible and "
    "x-dns-prefetch-control are allowed as meta http-equiv in head meta HTML";

TEST_F(SettingsTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    const char* field;
    std::string value;
    std::string message;
  };
  // Each case breaks exactly one rule. The length limits count characters: 65 Chinese characters
  // are refused at the 64 limit, even though the 64-character save in LimitsCountCharacters is 192
  // bytes. The head HTML case is 8193 bytes, because the opening of the meta tag plus its closing
  // quote and bracket take 26 characters and the remaining 8167 are x's.
  const Case cases[] = {
      {"name of 65 Chinese characters", "app_name", repeat("统", 65),
       "The site name may be at most 64 characters long."},
      {"keywords of 257", "app_keywords", repeat("k", 257),
       "The SEO keywords may be at most 256 characters long."},
      {"description of 513", "app_description", repeat("描", 513),
       "The SEO description may be at most 512 characters long."},
      {"language without a pack", "language_default", "fr", core::TL("en", "admin.settings.lang_missing")},
      {"blank language", "language_default", " ", core::TL("en", "admin.settings.lang_missing")},
      {"language outside the pack pattern", "language_default", "../en",
       core::TL("en", "admin.settings.lang_missing")},
      {"script in the head HTML", "custom_meta_html", "<script src=\"/x.js\"></script>",
       "meta HTML validation failed: only <meta>, <link> tags and HTML comments are allowed in head meta "
       "HTML"},
      {"head HTML of 8193 bytes", "custom_meta_html",
       "<meta name=\"a\" content=\"" + repeat("x", 8193 - 26) + "\">",
       "meta HTML validation failed: content exceeds max length (8192 characters)"},
      {"iframe in the footer HTML", "custom_footer_html", "<iframe src=\"https://x.example/\"></iframe>",
       "footer HTML validation failed: forbidden HTML tags are not allowed"},
      // A head meta that would act on every page, the console's included.
      {"refresh in the head HTML", "custom_meta_html",
       "<meta http-equiv=\"refresh\" content=\"0;url=https://elsewhere.example/\">", kHeadHttpEquiv},
      {"cookie in the head HTML", "custom_meta_html", "<meta http-equiv=\"Set-Cookie\" content=\"a=b\">",
       kHeadHttpEquiv},
      {"content security policy in the head HTML", "custom_meta_html",
       "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'\">", kHeadHttpEquiv},
      // Markup a browser reads past the script the footer pattern saw.
      {"textarea around a script tag in the footer HTML", "custom_footer_html",
       "<textarea><script></textarea><img src=x onerror=alert(1)></script>",
       "footer HTML validation failed: inline event attributes are not allowed"},
      {"script tag in an attribute of the footer HTML", "custom_footer_html",
       "<img title=\"<script>\" src=x onerror=alert(1)></script>",
       "footer HTML validation failed: inline event attributes are not allowed"},
      {"image logo without an upload", "logo_type", "image", core::TL("en", "admin.logo.err_image_required")},
      {"user-panel image logo without an upload", "user_logo_type", "image",
       core::TL("en", "admin.logo.err_user_image_required")},
      {"GDPR link of 81", "compliance_gdpr_link", repeat("g", 81), "The text is too long"},
      {"cookie text of 961", "compliance_cookie_body", repeat("c", 961), "The text is too long"},
      {"GDPR body of an iframe only", "compliance_gdpr_body", "<iframe src=\"https://x.example/\">",
       "The notice text cannot be empty"},
  };
  // A saved state to compare with: custom HTML and compliance texts of the first save.
  auto first = valid_settings();
  // The first save puts text in all three files, so an unwanted write by a later refused save
  // would show up as a changed snapshot.
  first["custom_meta_html"] = "<meta name=\"verify\" content=\"1\">";
  first["compliance_enabled"] = "1";
  first["compliance_cookie_title"] = "Cookies";
  ASSERT_EQ(save(first).status, 200);
  const std::string before = all_files();
  // Confirms the head HTML really reached site_embed.json, so the snapshot is not comparing two
  // missing files.
  ASSERT_NE(before.find("verify"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = valid_settings();
    // Changes of every file that must not be written.
    fields["app_name"] = "Changed name";
    fields["custom_meta_html"] = "<meta name=\"changed\" content=\"2\">";
    fields["compliance_cookie_title"] = "Changed cookies";
    fields[c.field] = c.value;
    // The lowercase header value still selects JSON mode. The cookie asks for English, and the
    // expected lang_missing and logo messages are the English ones.
    auto r = save(fields, {{"X-Requested-With", "xmlhttprequest"}, {"Cookie", "zb_locale=en"}});
    EXPECT_EQ(r.status, 400);
    Json j = body_json(r);
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["error_code"], 400);
    EXPECT_EQ(j["message"], c.message);
    // The same refused form without JSON headers answers with plain text: the message followed by
    // a newline, and no page around it.
    auto page = save(fields, {});
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(page.body, c.message + "\n");
    // Checked after both attempts. The files, the site name in memory, the embed cache and the
    // compliance settings all still hold the first save's values.
    EXPECT_EQ(all_files(), before);
    EXPECT_EQ(core::AppSiteName(), "Acme Insights");
    EXPECT_EQ(pub::GetSiteEmbed().first, "<meta name=\"verify\" content=\"1\">");
    EXPECT_EQ(pub::LoadComplianceSettings().CookieTitle, "Cookies");
  }
  // Only the first, successful save wrote an audit row. None of the refusals in either mode did.
  EXPECT_EQ(audit_count("settings.save"), 1);
}

TEST_F(SettingsTest, SavesTheCustomHTMLLogoAndCompliance) {
  auto fields = valid_settings();
  // Leading and trailing blanks are trimmed on each line. The expected embed keeps the two tags,
  // one per line, without the indentation.
  fields["custom_meta_html"] =
      " <meta name=\"a\" content=\"1\">\n   <link rel=\"me\" href=\"https://x.example/\"> ";
  // The footer may hold a script. Only the head HTML is limited to meta, link and comments.
  fields["custom_footer_html"] = "<script>var a = 'javascript:';</script>";
  fields["logo_type"] = "text";
  // Seventy characters are cut to 64 rather than refused, unlike the site name.
  fields["logo"] = repeat("L", 70);
  fields["logo_icon"] = "bx bx-home";
  // A three-digit colour is expanded and lowercased ("ABC" becomes "#aabbcc"), and the icon size
  // of 60 is capped at 48, as the checks below expect.
  fields["logo_icon_color"] = "ABC";
  fields["logo_icon_size"] = "60";
  fields["compliance_enabled"] = "1";
  // The save removes the onclick attribute rather than refusing the body, leaving "<p>Rights</p>".
  fields["compliance_gdpr_body"] = "<p onclick=\"x()\">Rights</p>";
  ASSERT_EQ(save(fields).status, 200);
  EXPECT_EQ(pub::GetSiteEmbed().first,
            "<meta name=\"a\" content=\"1\">\n<link rel=\"me\" href=\"https://x.example/\">");
  EXPECT_EQ(pub::GetSiteEmbed().second, "<script>var a = 'javascript:';</script>");
  Json app = config_json()["app"];
  EXPECT_EQ(app["logo"], repeat("L", 64));
  EXPECT_EQ(app["logo_icon"], "bx-home");
  EXPECT_EQ(app["logo_icon_color"], "#aabbcc");
  EXPECT_EQ(app["logo_icon_size"], 48);
  EXPECT_FALSE(core::UserLogoConfigured(&core::GetConfig()->app));  // the blank user-panel group
  pub::ComplianceSettings c = pub::LoadComplianceSettings();
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.GDPRBody, "<p>Rights</p>");
  EXPECT_FALSE(c.CookieTitle.empty());  // a blank text takes the packaged default

  // The page shows what was saved.
  auto page = send("GET", "/admin/settings", &admin);
  // The page escapes saved HTML inside the textarea. Quotes become &#34;, so the raw tag never
  // appears in the page markup.
  EXPECT_NE(page.body.find("&lt;meta name=&#34;a&#34; content=&#34;1&#34;&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"compliance_enabled\" value=\"1\" checked"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;p&gt;Rights&lt;/p&gt;</textarea>"), std::string::npos);
}

// Once the user panel has a logo of its own, the form still offers the way back to the main
// logo, and choosing it stores nothing of the user panel's.
TEST_F(SettingsTest, TheUserPanelLogoGoesBackToTheMainOne) {
  // Returns the radio input's tag text, from its name attribute up to the closing '>', or "(none)"
  // when the page has no such radio. The callers only search this text for "checked".
  auto radio = [&](const std::string& value) {
    auto page = send("GET", "/admin/settings", &admin);
    size_t at = page.body.find("name=\"user_logo_type\" value=\"" + value + "\"");
    if (at == std::string::npos) return std::string("(none)");
    return page.body.substr(at, page.body.find('>', at) - at);
  };
  // With no user-panel logo saved, the form selects "main".
  EXPECT_NE(radio("main").find("checked"), std::string::npos) << radio("main");
  auto fields = valid_settings();
  fields["user_logo_type"] = "text";
  fields["user_logo"] = "Panel";
  fields["user_logo_icon"] = "bx-home";
  ASSERT_EQ(save(fields).status, 200);
  EXPECT_TRUE(core::UserLogoConfigured(&core::GetConfig()->app));
  EXPECT_EQ(radio("main").find("checked"), std::string::npos) << radio("main");
  EXPECT_NE(radio("text").find("checked"), std::string::npos);

  // The way back, with the other fields of the group still filled in as the form sends them.
  fields["user_logo_type"] = "main";
  // A stale size stays in the form, as it would in the browser. Choosing "main" must still store
  // nothing of the group, and user_logo_type is then absent from the file.
  fields.erase("user_logo");
  fields["user_logo_icon_size"] = "30";
  ASSERT_EQ(save(fields).status, 200);
  EXPECT_FALSE(core::UserLogoConfigured(&core::GetConfig()->app));
  EXPECT_FALSE(config_json()["app"].contains("user_logo_type"));
  EXPECT_NE(radio("main").find("checked"), std::string::npos) << radio("main");
}

// A save whose custom HTML cannot be written after the configuration was: the refusal says what
// was saved and what was not, so the page never claims a failure that left nothing changed.
TEST_F(SettingsTest, APartlyWrittenSaveSaysWhatWasSaved) {
  // A directory where the custom HTML's file goes: its write fails.
  ASSERT_TRUE(std::filesystem::create_directories(dir.path() / "cache" / "site_embed.json" / "x"));
  // Taken before the save so it can be compared afterwards. The compliance file must stay
  // untouched because the failure comes before its write.
  const std::string compliance_before = file_text("cache/compliance_settings.json");
  auto fields = valid_settings();
  fields["app_name"] = "Renamed";
  fields["custom_footer_html"] = "<p>Footer</p>";
  fields["compliance_enabled"] = "1";
  auto r = save(fields);
  EXPECT_EQ(r.status, 400);
  const std::string message = body_json(r)["message"];
  // The expected message is built with "\x01" in the slot for the write's own error text. Cutting
  // at that marker leaves the part that names what was saved and what was not, which does not
  // depend on the exact error text.
  const std::string want = core::Tf("admin.settings.saved_partly", core::T("admin.settings.part_settings"),
                                    core::T("admin.settings.part_embed"), "\x01");
  const std::string said = want.substr(0, want.find('\x01'));  // up to the write's own error
  EXPECT_TRUE(message.starts_with(said)) << message;
  EXPECT_EQ(config_json()["app"]["name"], "Renamed");  // said to be saved, and it was
  EXPECT_EQ(file_text("cache/compliance_settings.json"), compliance_before);
  // A refusal normally leaves no audit row. Here the configuration was written, so the save is
  // recorded once.
  EXPECT_EQ(audit_count("settings.save"), 1);  // the configuration did change

  // Without JSON the same text.
  auto page = save(fields, {});
  EXPECT_EQ(page.status, 400);
  EXPECT_TRUE(page.body.starts_with(said)) << page.body;
}

// The settings page's logo and favicon uploads beside its save, as two tabs of one browser use
// them.
class BrandingTest : public SettingsTest {
 protected:
  // The base fixture runs first and stops here on a fatal failure. The server is stopped, the two
  // branding handlers are registered on its router, and it is started again before any request.
  void SetUp() override {
    SettingsTest::SetUp();
    if (HasFatalFailure()) return;
    server.stop();
    server.router.handle("POST /api/admin/logo-upload", pub::HandleAdminLogoUpload);
    server.router.handle("POST /api/admin/favicon/clear", pub::AdminFaviconClearHandler);
    server.start();
  }
  // The upload of a 120x40 PNG for the main logo, as the settings page sends it.
  test::HttpReply upload_logo(test::HeaderList extra = {}) {
    // Writes v as four bytes, most significant first. For example, be32(120) gives the bytes 00 00
    // 00 78, which is how the width of 120 and height of 40 are written.
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(120) + be32(40) +
                            std::string("\x08\x06\x00\x00\x00", 5) + be32(0);
    const std::string boundary = "zbConsoleBoundary";
    // A multipart body with the token part followed by the file part named "logo". Each part ends
    // at the next "--boundary", and the final boundary carries the closing "--".
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                             std::string(kCSRF) + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"logo\"; filename=\"logo.png\"\r\n"
                             "Content-Type: image/png\r\n\r\n" +
                             png + "\r\n--" + boundary + "--\r\n";
    // The boundary header is appended after any extra headers the caller passed, such as a locale
    // cookie.
    extra.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
    return send("POST", "/api/admin/logo-upload", &admin, body, std::move(extra));
  }
  std::string uploaded_logo() {
    auto r = upload_logo();
    EXPECT_EQ(r.status, 200) << r.body;
    // The address the server gave the uploaded picture, taken from data.logo. It is the value a
    // later save puts in the logo field.
    return body_json(r)["data"]["logo"];
  }
  test::HttpReply save_logo(const std::string& address, test::HeaderList h = kJSON) {
    auto fields = valid_settings();
    fields["logo_type"] = "image";
    fields["logo"] = address;
    return save(fields, std::move(h));
  }
  // Addresses begin with "/", so substr(1) makes them relative to the test directory. For example,
  // "/cache/logo/a.png" is checked as <dir>/cache/logo/a.png.
  bool picture(const std::string& address) { return std::filesystem::exists(dir.path() / address.substr(1)); }
};

// A save that names a logo picture the server does not have (typed, or removed by a later upload
// in another tab) is refused and changes nothing; an upload never removes the picture that the
// saved settings name.
TEST_F(BrandingTest, TheLogoASaveNamesMustBeThere) {
  // A baseline save so that the snapshot and the audit count start from a known state: one
  // settings.save row.
  ASSERT_EQ(save(valid_settings()).status, 200);
  const std::string before = all_files();
  const std::string missing = core::TL("en", "admin.logo.err_image_missing");
  // The address is typed and no upload was made. Both answer modes refuse it and write nothing.
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "JSON" : "page");
    auto r = save_logo("/cache/logo/site_logo.1.png", json ? kJSON : test::HeaderList{});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json ? body_json(r)["message"].get<std::string>() : r.body, json ? missing : missing + "\n");
    EXPECT_EQ(all_files(), before);
  }

  const std::string first_tab = uploaded_logo();
  // The second upload removes the first one, which no saved setting names. The first tab's address
  // then points to nothing, as the next line checks.
  const std::string second_tab = uploaded_logo();  // an unsaved upload of its kind goes
  EXPECT_FALSE(picture(first_tab));
  // Saving the address that was removed is refused like a typed address. The files and the audit
  // count stay as they were after the baseline.
  auto stale = save_logo(first_tab);
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(body_json(stale)["message"], missing);
  EXPECT_EQ(all_files(), before);
  EXPECT_EQ(audit_count("settings.save"), 1);

  auto saved = save_logo(second_tab);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(config_json()["app"]["logo"], second_tab);
  // After the second tab's picture was saved, a new upload keeps it because the saved settings
  // name it. Only unsaved uploads are removed.
  const std::string unsaved = uploaded_logo();
  EXPECT_TRUE(picture(second_tab));  // named by the saved settings
  EXPECT_TRUE(picture(unsaved));
  // Saving the same address again succeeds and removes the upload that no setting names.
  EXPECT_EQ(save_logo(second_tab).status, 200);  // the settings still name a picture that is there
  EXPECT_FALSE(picture(unsaved));                // and the one no setting names is gone
}

// The uploads' answers speak the console's language (its own cookie), not the public site's.
TEST_F(BrandingTest, UploadAnswersSpeakTheConsolesLanguage) {
  // The site default here is zh-cn, so the third case shows which language applies when no console
  // cookie is sent.
  write_config(R"({"app":{"name":"Acme Insights"},"admin":{"username":"admin"},)"
               R"("language":{"default":"zh-cn","enable_switch":true},)"
               R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  const struct {
    const char* cookie;
    const char* lang;
  } cases[] = {{"zb_admin_locale=en; zb_locale=zh-cn", "en"},
               {"zb_admin_locale=zh-cn; zb_locale=en", "zh-cn"},
               {"zb_locale=en", "zh-cn"}};  // the site's default, whatever the public site's choice
  // Each case checks both endpoints. zb_admin_locale decides the language when it is present.
  // Otherwise the site default applies, and zb_locale is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    auto up = upload_logo({{"Cookie", c.cookie}});
    EXPECT_EQ(body_json(up)["message"], core::TL(c.lang, "admin.logo.uploaded")) << up.body;
    auto clear = send("POST", "/api/admin/favicon/clear", &admin, "csrf_token=" + std::string(kCSRF),
                      {{"Cookie", c.cookie}});
    EXPECT_EQ(body_json(clear)["message"], core::TL(c.lang, "admin.favicon.reset_done")) << clear.body;
  }
}

TEST_F(SettingsTest, ComplianceOnlySave) {
  ASSERT_EQ(save(valid_settings()).status, 200);
  const std::string config_before = config_text();
  auto fields = valid_settings();
  fields["app_name"] = "Not saved by this form";
  // This marker makes the request save only the compliance group. app_name is changed as well, to
  // show that the rest of the form is not stored.
  fields["settings_form"] = "compliance";
  fields["compliance_enabled"] = "1";
  fields["compliance_ccpa_link"] = " CCPA ";
  auto page = save(fields, {});
  // In form mode, success redirects to a URL carrying compliance_ok=1, not the ok=1 of a full
  // save.
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/admin/settings?compliance_ok=1");
  EXPECT_EQ(config_text(), config_before);
  // The link is trimmed from " CCPA " to "CCPA".
  EXPECT_EQ(pub::LoadComplianceSettings().CCPALink, "CCPA");
  EXPECT_EQ(audit_count("settings.compliance-save"), 1);
  // The compliance save has its own audit action. The settings.save count is still the single row
  // from the baseline.
  EXPECT_EQ(audit_count("settings.save"), 1);

  auto json = save(fields, {{"X-Requested-With", "XMLHttpRequest"}, {"Cookie", "zb_locale=en"}});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(body_json(json)["message"], core::TL("en", "admin.site_pages.flash_compliance_saved"));

  // One character over the title's limit of 120. The refusal keeps the stored title, which the
  // last check confirms is still shorter than 121.
  fields["compliance_ccpa_title"] = repeat("t", 121);
  auto refused = save(fields);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_json(refused)["message"], "The text is too long");
  EXPECT_EQ(pub::LoadComplianceSettings().CCPATitle.size() < 121, true);
}

TEST_F(SettingsTest, LimitsCountCharacters) {
  auto fields = valid_settings();
  // Each value is exactly at its character limit. The Chinese values are three bytes per character
  // in UTF-8, for example 192 bytes for the name, and they are still accepted.
  fields["app_name"] = repeat("统", 64);
  fields["app_keywords"] = repeat("词", 256);
  fields["app_description"] = repeat("d", 512);
  ASSERT_EQ(save(fields).status, 200);
  EXPECT_EQ(config_json()["app"]["name"], repeat("统", 64));
}

TEST_F(SettingsTest, TokenAndAnswers) {
  // A wrong token is refused with 403 in both answer modes, and no audit row is written.
  auto bad = send("POST", "/admin/settings", &admin, settings_body(valid_settings(), "wrong"), kJSON);
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(body_json(bad)["message"], "The form has expired; reload the page and try again.");
  auto bad_page = send("POST", "/admin/settings", &admin, settings_body(valid_settings(), "wrong"));
  EXPECT_EQ(bad_page.status, 403);
  EXPECT_EQ(bad_page.body, "The form has expired; reload the page and try again.\n");
  EXPECT_EQ(audit_count("settings.save"), 0);

  auto page = save(valid_settings(), {});
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/admin/settings?ok=1");
  // An Accept list that includes application/json selects JSON, even when text/html comes first.
  auto json = save(valid_settings(), {{"Accept", "text/html, application/json"}, {"Cookie", "zb_locale=en"}});
  EXPECT_EQ(json.status, 200);
  Json j = body_json(json);
  EXPECT_EQ(j["message"], core::TL("en", "admin.settings.saved"));
  // The message is also repeated under data.message.
  EXPECT_EQ(j["data"]["message"], j["message"]);
  // Reads the newest settings.save row. It records the administrator's id, user 0 and the settings
  // target.
  auto a = row("SELECT * FROM zb_audit_logs WHERE action = 'settings.save' ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(db::toInt64(a["admin_id"]), admin.id);
  EXPECT_EQ(db::toInt64(a["user_id"]), 0);
  EXPECT_EQ(db::toStr(a["target_type"]), "settings");
  // Two rows, one for each accepted save in this test (the redirect and the JSON answer). The
  // refused saves added none.
  EXPECT_EQ(audit_count("settings.save"), 2);
}

TEST_F(SettingsTest, PageShowsTheCurrentSettings) {
  auto fields = valid_settings();
  fields["app_description"] = "<b>bold</b>";
  ASSERT_EQ(save(fields).status, 200);
  // The ok=1 query shows the success alert, which is the class="alert ok" string checked below.
  auto r = send("GET", "/admin/settings?ok=1", &admin);
  ASSERT_EQ(r.status, 200);
  for (const char* s :
       {"name=\"app_name\" value=\"Acme Insights\"", "&lt;b&gt;bold&lt;/b&gt;</textarea>",
        "name=\"default_max_sites\" value=\"5\"", "name=\"collect_max_body_bytes\" value=\"4096\"",
        "name=\"register_enabled\" value=\"1\" checked", "<option value=\"en\" lang=\"en\" selected>",
        "name=\"csrf_token\" value=\"csrf-token-of-the-console-suite\"", "class=\"alert ok\"",
        "id=\"cfg-schema\""})
    EXPECT_NE(r.body.find(s), std::string::npos) << s;
  // The description is shown only escaped. Its raw markup never reaches the page.
  EXPECT_EQ(r.body.find("<b>bold</b>"), std::string::npos);
}

TEST_F(SettingsTest, IdentityLinkOfTheAdministrator) {
  // Without single sign-on the page has no identity section.
  EXPECT_EQ(send("GET", "/admin/settings", &admin).body.find("data-oauth-link"), std::string::npos);

  // Replaces the configuration with one where OAuth2 is enabled. Only then does the page render
  // the account section.
  write_config(
      R"({"app":{"name":"Acme Insights"},"admin":{"username":"admin"},)"
      R"("oauth2":{"enabled":true,"provider":"acme-id","client_id":"c","client_secret":"s",)"
      R"("authorize_url":"https://id.example/auth","token_url":"https://id.example/token",)"
      R"("userinfo_url":"https://id.example/me","redirect_uri":"https://stats.example/oauth/callback"},)"
      R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  auto unlinked = send("GET", "/admin/settings?oauth_link=1", &admin);
  ASSERT_EQ(unlinked.status, 200);
  EXPECT_NE(unlinked.body.find("id=\"cfg-account\""), std::string::npos);
  // The link URL is HTML-escaped in the attribute, so the "&" appears as &amp;. The return path is
  // percent-encoded.
  EXPECT_NE(unlinked.body.find("href=\"/oauth/start?intent=link&amp;redirect=%2Fadmin%2Fsettings\""),
            std::string::npos);
  EXPECT_NE(unlinked.body.find("data-oauth-unlinked>"), std::string::npos);  // shown: not linked
  // The oauth_link=1 query makes the page show the link_ok message.
  EXPECT_NE(unlinked.body.find(core::T("oauth.link_ok")), std::string::npos);

  // A stored identity for the administrator switches the section to its linked state, which names
  // the provider.
  exec("INSERT INTO zb_oauth_identities (user_id, provider, subject, created_at) VALUES (" +
       std::to_string(admin.id) + ", 'acme-id', 'sub-1', 1700000000)");
  auto linked = send("GET", "/admin/settings", &admin);
  EXPECT_NE(linked.body.find("data-oauth-linked>"), std::string::npos);
  EXPECT_NE(linked.body.find("acme-id"), std::string::npos);
}

TEST_F(SettingsTest, SiteEmbedRedirect) {
  // No login is passed, and the route still answers with the redirect to the embed section of the
  // settings page.
  auto r = send("GET", "/admin/site-embed", nullptr);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/admin/settings#cfg-embed");
}

// ---- product agreement ----

TEST_F(ConsoleTest, ProductAgreement) {
  // The unsuffixed file is the zh-cn agreement and the _en file is the English one. Each holds a
  // Markdown heading and raw HTML.
  dir.write("install/product_agreement.md", "# 协议\n\n<p>条款 & 说明</p>\n");
  dir.write("install/product_agreement_en.md", "# Terms\n\n<p>Be nice.</p>\n");
  auto zh = send("GET", "/admin/product-agreement?lang=zh-cn", &admin);
  ASSERT_EQ(zh.status, 200);
  EXPECT_NE(zh.body.find("<h1>协议</h1>"), std::string::npos);
  // The '&' inside the raw HTML is not escaped, so the HTML reaches the page exactly as written.
  EXPECT_NE(zh.body.find("<p>条款 & 说明</p>"), std::string::npos);  // trusted HTML of the installation
  // Without a language: the brand's default.
  auto def = send("GET", "/admin/product-agreement", &admin);
  // The expected heading depends on the brand's default locale, so the check holds under either
  // default.
  EXPECT_NE(def.body.find(core::GetDefaultLocale() == "en" ? "<h1>Terms</h1>" : "<h1>协议</h1>"),
            std::string::npos);
  // The lang value is trimmed, so " en " selects the English file.
  auto en = send("GET", "/admin/product-agreement?lang=%20en%20", &admin);
  EXPECT_NE(en.body.find("<h1>Terms</h1>"), std::string::npos);
  EXPECT_EQ(en.body.find("The product agreement file could not be read."), std::string::npos);

  // Without the file, the page still answers 200 and shows the could-not-be-read message instead
  // of the agreement.
  std::filesystem::remove(dir.path() / "install/product_agreement.md");
  auto missing = send("GET", "/admin/product-agreement?lang=zh-cn", &admin);
  EXPECT_EQ(missing.status, 200);
  EXPECT_NE(missing.body.find("The product agreement file could not be read."), std::string::npos);
}

// ---- schema ----

class SchemaTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    // __PREFIX__ is replaced by the table prefix, which is zb_ as the query in
    // PendingMigrationIsApplied shows. Stamping the listed files makes 0001 count as current, so
    // every test starts at schema 1.
    dir.write("migrations/0001_base.mysql.sql",
              "CREATE TABLE IF NOT EXISTS __PREFIX__m1 (id INT PRIMARY KEY)");
    auto files = core::ListSchemaMigrations();
    ASSERT_TRUE(files.has_value());
    ASSERT_TRUE(core::StampSchemaMigrations(*files).has_value());
  }
  test::HttpReply post_migrate(const Login* who, test::HeaderList h = {}) {
    // No body and, by default, no headers. The token, when wanted, goes in X-CSRF-Token.
    return send("POST", "/admin/schema-migrate", who, "", std::move(h));
  }
  static test::HeaderList csrf_header() { return {{"X-CSRF-Token", std::string(kCSRF)}}; }
};

TEST_F(SchemaTest, Guards) {
  struct Case {
    const Login* who;
    int status;
    const char* message;
  };
  // The anonymous case gets 401, while the other two logins get 403 for lacking console access.
  const Case cases[] = {{nullptr, 401, "Not signed in"},
                        {&member, 403, "No access to the console"},
                        {&other_gid1, 403, "No access to the console"}};
  for (const auto& c : cases) {
    // The POST carries a valid token, so its refusal comes from the access check, not from the
    // token check.
    for (auto r : {send("GET", "/admin/schema-status", c.who), post_migrate(c.who, csrf_header())}) {
      EXPECT_EQ(r.status, c.status);
      Json j = body_json(r);
      EXPECT_EQ(j["error_code"], c.status);
      EXPECT_EQ(j["message"], c.message);
    }
  }
  // The administrator's POST needs the token; the GET does not.
  auto no_token = post_migrate(&admin);
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(send("GET", "/admin/schema-status", &admin).status, 200);
}

TEST_F(SchemaTest, NothingPending) {
  auto s = send("GET", "/admin/schema-status", &admin);
  ASSERT_EQ(s.status, 200);
  Json schema = body_json(s)["data"]["schema"];
  EXPECT_EQ(schema["schema_current"], 1);
  EXPECT_EQ(schema["schema_target"], 1);
  // When nothing is pending, pending is null rather than an empty list.
  EXPECT_TRUE(schema["pending"].is_null());

  auto m = post_migrate(&admin, {{"X-CSRF-Token", std::string(kCSRF)}, {"Cookie", "zb_locale=en"}});
  ASSERT_EQ(m.status, 200) << m.body;
  Json j = body_json(m);
  EXPECT_EQ(j["success"], true);
  // A migrate call with nothing pending still succeeds. It reports an empty applied list and
  // answers with the "latest" message.
  EXPECT_EQ(j["data"]["applied"], Json::array());
  EXPECT_EQ(j["data"]["schema"]["schema_current"], 1);
  EXPECT_EQ(j["message"], core::TL("en", "admin_schema_latest_msg"));
}

TEST_F(SchemaTest, PendingMigrationIsApplied) {
  // Adding a second file raises the target to 2 while the current schema stays at 1, so the status
  // reports one pending migration.
  dir.write("migrations/0002_add.mysql.sql", "CREATE TABLE __PREFIX__m2 (id INT PRIMARY KEY)");
  Json before = body_json(send("GET", "/admin/schema-status", &admin))["data"]["schema"];
  EXPECT_EQ(before["schema_current"], 1);
  EXPECT_EQ(before["schema_target"], 2);
  ASSERT_EQ(before["pending"].size(), 1u);
  EXPECT_EQ(before["pending"][0]["filename"], "0002_add.mysql.sql");

  auto m = post_migrate(&admin, {{"X-CSRF-Token", std::string(kCSRF)}, {"Cookie", "zb_locale=en"}});
  ASSERT_EQ(m.status, 200) << m.body;
  Json j = body_json(m);
  EXPECT_EQ(j["data"]["applied"], Json::array({2}));
  EXPECT_EQ(j["data"]["schema"]["schema_current"], 2);
  EXPECT_TRUE(j["data"]["schema"]["pending"].is_null());
  EXPECT_EQ(j["message"], core::TL("en", "admin_schema_done"));
  // The prefix turned __PREFIX__m2 into zb_m2, and the table now exists in the current database.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                   "TABLE_NAME = 'zb_m2'"),
            1);
}

TEST_F(SchemaTest, FailedMigrationReportsWhatWasApplied) {
  dir.write("migrations/0002_ok.mysql.sql", "CREATE TABLE __PREFIX__m2 (id INT PRIMARY KEY)");
  // This migration alters a table that does not exist, so it fails after 0002 has succeeded.
  dir.write("migrations/0003_bad.mysql.sql", "ALTER TABLE __PREFIX__nothing_here ADD COLUMN x INT");
  auto m = post_migrate(&admin, csrf_header());
  EXPECT_EQ(m.status, 500);
  Json j = body_json(m);
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["error_code"], 500);
  EXPECT_FALSE(j["message"].get<std::string>().empty());
  // The failure answer still lists 2 as applied, so the report covers the work done before the
  // failure.
  EXPECT_EQ(j["data"]["applied"], Json::array({2}));
}

}  // namespace
}  // namespace zb::admin::testing
