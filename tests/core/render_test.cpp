// Rendering over a small fixture template set: record completion, the template functions, the
// per-render locale, errors and the debug reload.
#include "core/page/render.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "core/config.h"
#include "core/i18n.h"
#include "core/project_root.h"
#include "support/temp_dir.h"

namespace zb::core {
namespace {

// The fixture writes a small template tree and two language packs into a temporary root. It points
// the config, locales and renderer at that root.
class Rendering : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("language/en/common.json", R"({"hello":"Hello","count":"%d items"})");
    dir.write("language/zh-cn/common.json", R"({"hello":"你好","count":"%d 项"})");
    // "greet" is defined in one file and called from page.html and dict.html, so defined names are
    // shared across the files of the set.
    dir.write("template/default/public/layout.html", R"({{define "greet"}}<b>{{T "hello"}}</b>{{end}})");
    dir.write(
        "template/default/public/page.html",
        R"(<html lang="{{.HTMLLang}}"><title>{{.Title}}</title>{{template "greet" .}} {{Tf "count" 3}} )"
        R"({{T "site_name"}}|{{.Locale}}|{{.ShowCustomFooterEmbed}}|{{.LogoType}}|{{.LogoText}}|{{.LogoCustom}})");
    dir.write(
        "template/default/public/funcs.html",
        R"({{unixTime .Data.t}}|{{asInt .Data.n}}|{{avatar .Data.name}}|{{maskIP .Data.ip}}|)"
        R"(<script>var s = {{jsString .Data.name}}; var j = {{json .Data.list}};</script>|{{safeHTML "<i>x</i>"}}|)"
        R"({{privacy "email" .Data.mail}})");
    // dict gets a single argument, an odd count. This file is the error case for
    // ErrorsBecomeAPlainTextReply.
    dir.write("template/default/public/dict.html", R"({{template "greet" (dict "a")}})");
    dir.write("template/default/public/override.html", "public");
    // A page with the same file name exists in public and in user. The user copy is the one that
    // renders.
    dir.write("template/default/user/override.html", R"(user page {{.UserPanelNav}})");
    config(R"({})");
    SetProjectRoot(dir.str());
    set_language_dir(dir.str() + "/language");
    ASSERT_TRUE(InitLocales().has_value());
    ASSERT_TRUE(ReloadTemplates().has_value());
  }
  // This rewrites config.json and loads it again, so a test can change app settings after SetUp.
  void config(const std::string& app) {
    dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"app":)" + app + "}");
    ASSERT_TRUE(LoadConfig(dir.str() + "/config.json").has_value());
  }
  // The record is taken by reference because RenderBytes writes the derived fields back into it,
  // and the logo test reads them.
  std::string render(const std::string& name, TemplateData& d) {
    auto r = RenderBytes(name, d);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : "";
  }
  test::TempDir dir;
};

TEST_F(Rendering, RecordCompletionAndLocale) {
  TemplateData d;
  d.Title = "<Home>";
  d.Locale = "zh";
  d.CurrentPage = "dashboard";
  // The later directory's page of the same name replaces the earlier one.
  EXPECT_EQ(render("override.html", d), "user page false");
  std::string out = render("page.html", d);
  // The title is escaped. "zh" becomes the locale "zh-cn" and the lang "zh-CN". With an empty app
  // config, the site name and logo text are "Zembrite".
  EXPECT_EQ(out,
            "<html lang=\"zh-CN\"><title>&lt;Home&gt;</title><b>你好</b> 3 项 "
            "Zembrite|zh-cn|true|text|Zembrite|false");
  for (const char* page : {"admin", "admin_settings"}) {
    TemplateData a;
    a.CurrentPage = page;
    EXPECT_NE(render("page.html", a).find("|false|text"), std::string::npos) << page;
  }
  // These cases fit a substring test on "admin": " admin " hides the footer embed, while "adm" and
  // "dashboard" show it.
  for (const char* page : {"adm", "dashboard", " admin "}) {
    TemplateData a;
    a.CurrentPage = page;
    std::string o = render("page.html", a);
    bool shown = o.find("|true|text") != std::string::npos;
    EXPECT_EQ(shown, std::string(page) != " admin ") << page;
  }
}

TEST_F(Rendering, LogoFields) {
  // A javascript: logo URL is dropped: the type falls back to text, LogoURL stays empty, and a
  // size of 10 comes back as 16.
  config(R"j({"logo_type":"image","logo":"javascript:alert(1)","logo_icon_size":10})j");
  TemplateData d;
  std::string out = render("page.html", d);
  EXPECT_NE(out.find("|text|Zembrite|false"), std::string::npos) << out;
  EXPECT_EQ(d.LogoURL, "");
  EXPECT_EQ(d.LogoIconSize, 16);
  config(R"({"logo_type":"image","logo":"https://cdn.example/l.png"})");
  TemplateData e;
  render("page.html", e);
  EXPECT_EQ(e.LogoType, "image");
  EXPECT_EQ(e.LogoURL, "https://cdn.example/l.png");
  EXPECT_TRUE(e.LogoCustom);
  EXPECT_EQ(e.UserLogoType, "image");  // the user panel falls back to the main logo
  EXPECT_EQ(e.UserLogoFormImage, "https://cdn.example/l.png");
  // The icon "bx bx-home" is reduced to the single class "bx-home".
  config(R"({"logo":"Acme","logo_icon":"bx bx-home"})");
  TemplateData f;
  render("page.html", f);
  EXPECT_EQ(f.LogoText, "Acme");
  EXPECT_EQ(f.LogoIcon, "bx-home");
  EXPECT_TRUE(f.LogoCustom);
}

TEST_F(Rendering, TemplateFunctions) {
  TemplateData d;
  std::time_t t = 1700000000;
  std::tm tm{};
  // The expected time is formatted in local time, the same as unixTime, so the test holds in any
  // time zone.
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
  d.Data = tmpl::Value::Map{{"t", "1700000000"},
                            {"n", 12.9},
                            {"name", "\xc3\xa9mile</script>"},
                            {"ip", "203.0.113.9"},
                            {"list", tmpl::Value::list({1, "<a>"})},
                            {"mail", "alice@example.com"}};
  std::string out = render("funcs.html", d);
  EXPECT_EQ(out.substr(0, out.find("<script>")), std::string(when) + "|12|\xc3\x89|203.0.113.0|");
  EXPECT_NE(out.find("var s = \"\xc3\xa9mile\\u003c/script\\u003e\";"), std::string::npos) << out;
  EXPECT_NE(out.find("var j = [1,\"\\u003ca\\u003e\"];"), std::string::npos) << out;
  EXPECT_NE(out.find("|<i>x</i>|"), std::string::npos);
  EXPECT_NE(out.find("<span class=\"nc-privacy__mask\">al***@ex***.com</span>"), std::string::npos) << out;

  struct Case {
    tmpl::Value in;
    const char* out;
  } cases[] = {{0, "-"}, {-5, "-"}, {"abc", "-"}, {tmpl::Value(), "-"}, {" 42x", "1970-01-01"}};
  for (const auto& c : cases) {
    TemplateData e;
    e.Data = tmpl::Value::Map{{"t", c.in}};
    std::string o = render("funcs.html", e);
    if (std::string(c.out) == "-")
      EXPECT_EQ(o.substr(0, 2), "-|") << c.in.str();
    else
      EXPECT_EQ(o.substr(0, 2), "19") << c.in.str();
  }
}

TEST_F(Rendering, ErrorsBecomeAPlainTextReply) {
  TemplateData d;
  auto missing = RenderBytes("nope.html", d);
  ASSERT_FALSE(missing.has_value());
  http::Response w;
  // Render reports the dict error as a 500 status with a plain-text body, not as HTML.
  Render(w, "dict.html", d);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.rfind("template error: ", 0), 0u) << w.body;
  EXPECT_NE(w.body.find("dict: even args required"), std::string::npos) << w.body;
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  http::Response ok;
  ok.status = 404;
  TemplateData e;
  // A successful render keeps the status the caller set and only adds the HTML content type.
  Render(ok, "page.html", e);
  EXPECT_EQ(ok.status, 404);
  EXPECT_EQ(ok.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Rendering, DebugReloadShowsEditsAndKeepsTheOldSetOnError) {
  config(R"({"debug":true})");
  dir.write("template/default/public/dict.html", "edited {{T \"hello\"}}");
  TemplateData d;
  d.Locale = "en";
  // In debug mode each render reloads, so the edit shows at once.
  EXPECT_EQ(render("dict.html", d), "edited Hello");
  dir.write("template/default/public/dict.html", "broken {{if}}");
  TemplateData e;
  e.Locale = "en";
  // A template that fails to compile leaves the previous set in use, so the last good output is
  // still served.
  EXPECT_EQ(render("dict.html", e), "edited Hello");
  dir.write("template/default/public/dict.html", "");
  std::filesystem::remove_all(dir.path() / "template");
  EXPECT_EQ(ReloadTemplates().error().message, "no templates found under template/default");
}

TEST_F(Rendering, ConcurrentRendersKeepTheirOwnLocale) {
  // Each thread counts the renders that lack its own locale's text. The extra layout.html render
  // interleaves more work between the two locales.
  auto worker = [this](std::string locale, std::string want, int* bad) {
    for (int i = 0; i < 200; ++i) {
      TemplateData d;
      d.Locale = locale;
      auto r = RenderBytes("layout.html", d);
      std::string out = r ? *r : "";
      TemplateData p;
      p.Locale = locale;
      auto page = RenderBytes("page.html", p);
      if (!page || page->find(want) == std::string::npos) ++*bad;
    }
  };
  int bad_en = 0, bad_zh = 0;
  std::thread a(worker, "en", "<b>Hello</b> 3 items", &bad_en);
  std::thread b(worker, "zh-cn", "<b>你好</b> 3 项", &bad_zh);
  a.join();
  b.join();
  EXPECT_EQ(bad_en, 0);
  EXPECT_EQ(bad_zh, 0);
}

}  // namespace
}  // namespace zb::core
