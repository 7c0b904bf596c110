/*
 * Tests localeMiddleware and the locale helpers around it. The fixture writes en and zh-cn packs
 * and a config.json under a temporary directory, loads the packs, and then writes the
 * configuration. serve runs the middleware around a handler that records T("hello") and returns
 * every Set-Cookie header written. The tests cover choosing by query then cookie, the cookie name
 * per path, rewriting disagreeing cookies, the switch turned off, machine endpoints that never set
 * cookies, and the switcher, link and context helpers.
 */
#include "core/locale.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/i18n.h"

namespace zb::core {
namespace {

namespace fs = std::filesystem;

// Packs en and zh-cn, a configuration with the switch on or off, and requests built by hand.
class RequestLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zb-locale-XXXXXX";
    dir_ = mkdtemp(tmpl);
    put("language/en/common.json", R"({"hello":"Hello","lang.pack.label":"English"})");
    put("language/zh-cn/common.json", R"({"hello":"你好","lang.pack.label":"简体中文"})");
    put("language/zh-cn/cn.svg", "<svg/>");
    set_language_dir(dir_ + "/language");
    // The packs must be on disk before InitLocales, because a pack written later is not loaded
    // (see SinglePackWins).
    ASSERT_TRUE(InitLocales().has_value());
    configure(true, "en");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void configure(bool enable_switch, const std::string& def) {
    // Builds the JSON by concatenation. For example, configure(false, "en") yields
    // "language":{"default":"en","enable_switch":false}. LoadConfig must accept the whole file.
    put("config.json",
        std::string(R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"language":{"default":")") + def +
            R"(","enable_switch":)" + (enable_switch ? "true" : "false") + "}}");
    ASSERT_TRUE(LoadConfig(dir_ + "/config.json").has_value());
  }
  static http::Request request(const std::string& target, const std::string& cookie = "") {
    http::Request r;
    r.method = "GET";
    r.target = target;
    // Mirrors a parsed request: "/?a=1" gives path "/", raw_query "a=1", and a parsed query with
    // a=1.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.raw_path = r.path;
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.query = util::parse_query(r.raw_query);
    if (!cookie.empty()) r.headers.add("Cookie", cookie);
    return r;
  }
  // Runs the middleware and reports the locale the handler saw and the cookies written.
  std::pair<std::string, std::vector<std::string>> serve(http::Request r) {
    http::Response w;
    std::string seen;
    // The wrapped handler calls T with no locale argument, so its text shows which locale the
    // middleware bound for this request.
    localeMiddleware([&](http::Request&, http::Response&) { seen = T("hello"); })(r, w);
    // The request binding must be released once the handler returns.
    EXPECT_EQ(CurrentRequest(), nullptr);  // unbound after the handler
    return {seen, w.headers.values("Set-Cookie")};
  }
  std::string dir_;
};

TEST_F(RequestLocale, QueryChoosesAndSetsTheCookieOfThePathKind) {
  auto [text, cookies] = serve(request("/user/dashboard?zb_locale=zh"));
  EXPECT_EQ(text, "你好");
  ASSERT_EQ(cookies.size(), 1u);
  // zb_locale=zh is stored as the normalised zh-cn for the whole site. Max-Age is 31536000
  // seconds, that is 365 × 86400, one year. The cookie is SameSite=Lax and readable by scripts,
  // since HttpOnly is absent.
  EXPECT_EQ(cookies[0].rfind("zb_locale=zh-cn; Path=/; Max-Age=31536000", 0), 0u) << cookies[0];
  EXPECT_NE(cookies[0].find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookies[0].find("HttpOnly"), std::string::npos);

  // Admin paths use the zb_admin_locale cookie. The lang query overrides the zh-cn sent in the
  // site cookie.
  auto [admin_text, admin_cookies] = serve(request("/admin/settings?lang=en", "zb_locale=zh-cn"));
  EXPECT_EQ(admin_text, "Hello");
  ASSERT_EQ(admin_cookies.size(), 1u);
  EXPECT_EQ(admin_cookies[0].rfind("zb_admin_locale=en;", 0), 0u);

  // An unknown zb_locale value is ignored and the lang parameter decides.
  auto [xx, xx_cookies] = serve(request("/?zb_locale=xx&lang=zh-cn"));
  EXPECT_EQ(xx, "你好");
}

TEST_F(RequestLocale, CookieIsReadAndOnlyRewrittenWhenItDisagrees) {
  // EN-US normalises to en, which agrees with the choice, so no cookie is written.
  auto [text, cookies] = serve(request("/", "zb_locale=EN-US"));
  EXPECT_EQ(text, "Hello");
  EXPECT_TRUE(cookies.empty());
  auto [zh, zh_cookies] = serve(request("/", "zb_locale=zh-cn"));
  EXPECT_EQ(zh, "你好");
  EXPECT_TRUE(zh_cookies.empty());
  // A cookie naming no pack is served the default and rewritten to en.
  auto [bad, bad_cookies] = serve(request("/", "zb_locale=../../etc"));
  EXPECT_EQ(bad, "Hello");
  ASSERT_EQ(bad_cookies.size(), 1u);
  EXPECT_EQ(bad_cookies[0].rfind("zb_locale=en;", 0), 0u);
}

TEST_F(RequestLocale, SwitchOffServesTheDefaultAndRewritesTheCookie) {
  configure(false, "en");
  // With the switch off, query and cookie are ignored on every request. The cookie is rewritten to
  // the default each time, not just once.
  for (int i = 0; i < 2; ++i) {
    auto [text, cookies] = serve(request("/?zb_locale=zh-cn", "zb_locale=zh-cn"));
    EXPECT_EQ(text, "Hello");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].rfind("zb_locale=en;", 0), 0u);
  }
  LangSwitcher s = BuildLangSwitcher(nullptr, "en");
  EXPECT_FALSE(s.show);
}

// Every visitor of every tracked site reaches the collection endpoint and the tracking script's
// routes: they set no cookie, whatever the query, the cookie sent or the switch says, while
// their replies still speak the chosen language. Pages a person reads keep the cookie.
TEST_F(RequestLocale, MachineEndpointsSetNoCookie) {
  for (bool enable_switch : {true, false}) {
    configure(enable_switch, "en");
    for (const char* target : {"/collect", "/collect?zb_locale=zh-cn", "/sdk/sdk.js", "/zembrite/sdk.js?v=1",
                               "/zembrite/sk_live.js?lang=zh-cn", "/collect/"}) {
      auto [text, cookies] = serve(request(target, "zb_locale=../x"));
      // Only the cookie is suppressed here: the locale choice still happens, so the handler still
      // gets text.
      EXPECT_TRUE(cookies.empty()) << target << " switch " << enable_switch << ": " << cookies[0];
      EXPECT_FALSE(text.empty()) << target;
    }
    auto [zh, zh_cookies] = serve(request("/collect?zb_locale=zh-cn"));
    // With the switch off the query is ignored, so zh-cn text is only expected when the switch is
    // on.
    if (enable_switch) EXPECT_EQ(zh, "你好");
    EXPECT_TRUE(zh_cookies.empty());
    // Look-alike paths that only share a prefix, and a segment found deeper in the path, do set a
    // cookie.
    for (const char* target : {"/", "/collector", "/sdkx/a", "/user/zembrite/x"}) {
      auto [text, cookies] = serve(request(target, "zb_locale=../x"));
      EXPECT_EQ(cookies.size(), 1u) << target << " switch " << enable_switch;
    }
  }
}

TEST_F(RequestLocale, SinglePackWins) {
  // Only en is loaded. The broken zh-cn file is written after InitLocales, so the request falls
  // back to en.
  fs::remove_all(fs::path(dir_) / "language/zh-cn");
  ASSERT_TRUE(InitLocales().has_value());
  put("language/zh-cn/common.json", "{broken");  // exists now but never loaded
  auto [text, cookies] = serve(request("/?zb_locale=zh-cn"));
  EXPECT_EQ(text, "Hello");
}

TEST_F(RequestLocale, SwitcherLinksAndOptions) {
  http::Request r = request("/user/pages?ok=1&site=abc&zb_locale=en&page=2");
  // The link keeps the other parameters sorted by name, replaces zb_locale, and does not keep ok=1
  // here.
  EXPECT_EQ(lang_switch_url(&r, "zh-cn"), "/user/pages?page=2&site=abc&zb_locale=zh-cn");
  // With no request, the link targets "/" and carries the normalised locale.
  EXPECT_EQ(lang_switch_url(nullptr, "zh"), "/?zb_locale=zh-cn");
  LangSwitcher s = BuildLangSwitcher(&r, "zh");
  ASSERT_TRUE(s.show);
  EXPECT_EQ(s.cookie_name, "zb_locale");
  EXPECT_EQ(s.current, "zh-cn");
  // The label comes from the pack's lang.pack.label, and the flag from the pack's SVG.
  EXPECT_EQ(s.current_label, "简体中文");
  EXPECT_EQ(s.current_flag, "/language/zh-cn/cn.svg");
  // The options follow pack order, en then zh-cn, and only the current locale is active.
  ASSERT_EQ(s.options.size(), 2u);
  EXPECT_EQ(s.options[0].Folder, "en");
  EXPECT_FALSE(s.options[0].Active);
  EXPECT_TRUE(s.options[1].Active);
  auto opts = AvailableLocaleOptions();
  ASSERT_EQ(opts.size(), 2u);
  // For zh-cn the label key is lang_zh_cn.
  EXPECT_EQ(opts[1].LabelKey, "lang_zh_cn");
  auto infos = ListLanguagePackInfos("");
  ASSERT_EQ(infos.size(), 2u);
  // With an empty argument the site default, en, is the active pack.
  EXPECT_TRUE(infos[0].Active);  // the site default, en
}

TEST_F(RequestLocale, ContextAndBackgroundLocale) {
  http::Request r = request("/");
  // A locale with no pack is not kept: LocaleFromContext answers fallback_locale(), as it does for
  // a null request.
  ContextWithLocale(r, "fr");  // no such pack
  EXPECT_EQ(LocaleFromContext(&r), fallback_locale());
  EXPECT_EQ(LocaleFromContext(nullptr), fallback_locale());
  EXPECT_EQ(CurrentLocale(), "en");  // no bound request: the brand default
  ContextWithLocale(r, "zh");
  // The binding makes r the current request for this scope, so CurrentLocale and T follow the
  // locale stored on it.
  RequestBinding bind(&r);
  EXPECT_EQ(CurrentLocale(), "zh-cn");
  EXPECT_EQ(T("hello"), "你好");
}

}  // namespace
}  // namespace zb::core
