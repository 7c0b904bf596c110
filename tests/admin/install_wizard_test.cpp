// The wizard's languages, page and agreement, and the site address of the finish: files under a
// directory of their own that is both the working directory and the project root.
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/agreement.h"
#include "admin/install_detail.h"
#include "admin/install_lang.h"
#include "core/brand.h"
#include "core/project_root.h"
#include "http/cookie.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace zb::admin {
namespace {

// Bundles keep their content for the whole process, so every test writes the same text per folder.
constexpr const char* kEnglish = R"({"lang.label":" English ","install.next":"Next <b>&"})";
constexpr const char* kChinese = R"({"lang.label":"简体中文","install.next":"下一步"})";

// Writes an English and a Chinese bundle into a temporary directory and makes it the project root;
// cwd makes it the working directory too.
class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("language/en/install.json", kEnglish);
    dir.write("language/zh-cn/install.json", kChinese);
    core::SetProjectRoot(dir.str());
  }
  void TearDown() override { core::SetProjectRoot(""); }

  // Builds a GET request with both the raw and the parsed query, so the code under test can read
  // either; a Cookie header is added only when one is given.
  http::Request request(const std::string& query, const std::string& cookie = "") {
    http::Request r;
    r.method = "GET";
    r.raw_query = query;
    r.query = util::parse_query(query);
    if (!cookie.empty()) r.headers.add("Cookie", cookie);
    return r;
  }
  std::string cookieSet(const http::Response& w) {
    // Returns the first Set-Cookie value, or empty when none was set.
    for (const auto& v : w.headers.values("Set-Cookie")) return v;
    return "";
  }

  test::TempDir dir;
  // Declared after dir, and members are built in declaration order, so the directory exists before
  // the working directory moves into it.
  test::ScopedCwd cwd{dir.path()};
};

TEST_F(Wizard, LanguagesAreTheFoldersWithABundle) {
  std::filesystem::create_directories(dir.path() / "language/EN_US");
  std::filesystem::create_directories(dir.path() / "language/fr");  // no bundle
  dir.write("language/zh/common.json", "{}");                       // "zh" is the folder zh-cn
  dir.write("language/bad name/install.json", kEnglish);            // not an allowed folder
  // Only en and zh-cn count: EN_US and fr hold no install.json, zh holds a different file, and
  // "bad name" is not an allowed folder name.
  EXPECT_EQ(ListInstallLanguages(), (std::vector<std::string>{"en", "zh-cn"}));
  EXPECT_EQ(util::json_encode(install_language_list()),
            R"([{"code":"en","label":"English"},{"code":"zh-cn","label":"简体中文"}])");
  // Codes are normalised before lookup, so zh_CN and en-US are both found.
  EXPECT_TRUE(installLangPackExists("zh_CN"));
  EXPECT_TRUE(installLangPackExists("en-US"));
  EXPECT_FALSE(installLangPackExists("fr"));
  // A path-like code finds nothing.
  EXPECT_FALSE(installLangPackExists("../language/en"));
  EXPECT_FALSE(installLangPackExists(""));
}

TEST_F(Wizard, ChoosingTheLanguage) {
  struct {
    const char* query;
    const char* cookie;
    const char* lang;
  } cases[] = {
      {"lang=zh_CN", "", "zh-cn"}, {"lang=fr", "zb_install_lang=zh-cn", "zh-cn"},
      {"lang=fr", "", "en"},  // the first brand's default locale
      {"lang=..%2Fen", "", "en"},  {"", "zb_install_lang=ZH", "zh-cn"},
  };
  // A lang parameter with a bundle wins, then the cookie, then the default; a parameter with no
  // bundle, or one holding a path, is passed over.
  for (const auto& c : cases) EXPECT_EQ(ResolveInstallLang(request(c.query, c.cookie)), c.lang) << c.query;

  http::Response w;
  // The code is normalised before it is stored: zh_CN is written as zh-cn.
  SetInstallLangCookie(w, "zh_CN");
  EXPECT_EQ(cookieSet(w), "zb_install_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax");
  http::Response none;
  // No cookie is set for a language that has no bundle.
  SetInstallLangCookie(none, "fr");
  EXPECT_EQ(cookieSet(none), "");
}

TEST_F(Wizard, BundlesFallBackAndFailCleanly) {
  // The short code zh loads the zh-cn bundle.
  auto zh = LoadInstallBundle("zh");
  ASSERT_TRUE(zh.has_value());
  EXPECT_EQ(zh->at("install.next"), "下一步");
  auto fr = LoadInstallBundle("fr");  // no bundle: the first listed folder's
  ASSERT_TRUE(fr.has_value());
  EXPECT_EQ(fr->at("lang.label"), " English ");
  // InstallTr trims the text it looks up, unlike the bundle, which keeps the spaces.
  EXPECT_EQ(InstallTr("en", "lang.label", "x"), "English");
  EXPECT_EQ(InstallTr("en", "missing", "fallback"), "fallback");

  dir.write("language/xx/install.json", R"({"a":1})");
  // A value that is not a string fails the whole bundle, and the message names the file by its
  // relative path.
  auto bad = LoadInstallBundle("xx");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("i18n: json language/xx/install.json: "))
      << bad.error().message;
  dir.write("language/xx/install.json", R"({"a":"fixed"})");
  EXPECT_TRUE(LoadInstallBundle("xx").has_value());  // nothing was cached after the failure

  std::filesystem::remove_all(dir.path() / "language");
  EXPECT_FALSE(LoadInstallBundle("fr").has_value());
  EXPECT_TRUE(ListInstallLanguages().empty());
  // With no bundles left at all, the result is zh-cn, not the en seen in the earlier cases.
  EXPECT_EQ(ResolveInstallLang(request("")), "zh-cn");
}

// Each marker appears twice, and the first languages marker is followed by a stale array; the
// expected body below shows which ones are replaced.
constexpr const char* kPage =
    "<script>const I=/*__ZB_INSTALL_I18N__*/{};\nconst E=/*__ZB_INSTALL_I18N_EN__*/{};\n"
    "const L=/*__ZB_INSTALL_LANGS__*/[\n  {\"code\": \"stale\"}\n];\n"
    "const M=/*__ZB_INSTALL_LANGS__*/[];\nconst G=/*__ZB_INSTALL_LANG__*/\"\";\n"
    "const H=/*__ZB_INSTALL_LANG__*/\"\";</script>";

TEST_F(Wizard, PageMarkersReplaced) {
  dir.write("install/index.html", kPage);
  http::Response w;
  serveInstallWizardHTML(w, request("lang=fr"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
  std::string en = R"({"install.next":"Next \u003cb\u003e\u0026","lang.label":" English "})";
  std::string list = R"([{"code":"en","label":"English"},{"code":"zh-cn","label":"简体中文"}])";
  // lang=fr has no bundle: the page names "fr" but carries the first listed language's texts.
  EXPECT_EQ(w.body, "<script>const I=" + en + ";\nconst E=" + en + ";\nconst L=/*__ZB_INSTALL_LANGS__*/" +
                        list + ";\nconst M=/*__ZB_INSTALL_LANGS__*/" + list +
                        ";\nconst G=\"fr\";\nconst H=/*__ZB_INSTALL_LANG__*/\"\";</script>");
  // The page sets no cookie for a language without a bundle.
  EXPECT_EQ(cookieSet(w), "");

  http::Response zh;
  serveInstallWizardHTML(zh, request("lang=zh_CN"));
  EXPECT_NE(zh.body.find(R"(const I={"install.next":"下一步","lang.label":"简体中文"};)"), std::string::npos);
  EXPECT_NE(zh.body.find("const G=\"zh-cn\";"), std::string::npos);
  EXPECT_EQ(cookieSet(zh), "zb_install_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax");

  http::Response hostile;
  // A lang value holding a closing script tag must not reach the G assignment unescaped.
  serveInstallWizardHTML(hostile, request("lang=%3C%2Fscript%3E"));
  EXPECT_EQ(hostile.body.find("</script>\";"), std::string::npos);

  std::filesystem::remove(dir.path() / "install/index.html");
  http::Response missing;
  serveInstallWizardHTML(missing, request(""));
  // Without the page file the reply is a plain-text 404.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Install page not found\n");
}

TEST_F(Wizard, AgreementFileAndHTML) {
  // Without an _en file, the unsuffixed agreement is chosen.
  EXPECT_EQ(InstallAgreementPath("en", dir.str()), "install/product_agreement.md");
  dir.write("install/product_agreement_en.md", "x");
  // The code is trimmed and lowercased before the suffixed file is looked for.
  EXPECT_EQ(InstallAgreementPath(" EN ", dir.str()), "install/product_agreement_en.md");
  EXPECT_EQ(InstallAgreementPath("zh_cn", dir.str()), "install/product_agreement.md");
  // A root without the suffixed file falls back to the default path.
  EXPECT_EQ(InstallAgreementPath("en", dir.str() + "/nowhere"), "install/product_agreement.md");

  auto missing = LoadProductAgreementHTML("zh-cn");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("install/product_agreement.md"), std::string::npos);
  // Headings with text become h1 or h3, with & escaped. Plain lines pass through unescaped, CRLF
  // becomes LF, and a heading made only of spaces stays as written.
  dir.write("install/product_agreement.md", "# Terms & use\r\nplain <line>\n\n##   \n### Last");
  auto html = LoadProductAgreementHTML("zh-cn");
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->path, "install/product_agreement.md");
  EXPECT_EQ(html->html, "<h1>Terms &amp; use</h1>\nplain <line>\n\n##   \n<h3>Last</h3>");

  // Plain text is trimmed, escaped (both quote kinds included) and wrapped in a pre block; the
  // tagged input below comes back unchanged, and whitespace alone gives empty.
  EXPECT_EQ(FormatProductAgreementHTML("  a <b> & 'c' \"d\"\n"),
            "<pre class=\"product-agreement-pre\">a &lt;b&gt; &amp; &#39;c&#39; &#34;d&#34;</pre>");
  EXPECT_EQ(FormatProductAgreementHTML("<P>trusted</P>"), "<P>trusted</P>");
  EXPECT_EQ(FormatProductAgreementHTML(" \r\n "), "");
}

TEST(SiteURL, Normalised) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" HTTPS://Stats.Example.com:8443/a/b///?q=1#f ", "https://Stats.Example.com:8443/a/b/"},
      {"http://example.com", "http://example.com/"},
      {"http://example.com/a%20b/", "http://example.com/a%20b/"},
      {"ftp://example.com/", ""},
      {"example.com", ""},
      {"http:///path", ""},
      {"", ""},
  };
  // The scheme is lowercased while the host keeps its case, query and fragment are dropped, and
  // repeated trailing slashes become one; other schemes, a missing scheme or a missing host give
  // empty.
  for (const auto& c : cases) EXPECT_EQ(NormalizeInstallSiteURL(c.in), c.out) << c.in;
}

TEST(SiteURL, ResolvedFromTheRequest) {
  auto req = [](std::initializer_list<std::pair<const char*, const char*>> headers,
                const char* peer = "127.0.0.1:5000") {
    // The request host is set for every case, so the fallback below has something to use.
    http::Request r;
    r.remote_addr = peer;  // loopback: a trusted proxy
    r.host = "wizard.local:8311";
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    return r;
  };
  // A valid typed address wins over every header and is normalised.
  EXPECT_EQ(ResolveInstallSiteURL(req({{"Origin", "http://o.example"}}), " https://typed.example/x "),
            "https://typed.example/x/");
  // Without a typed address, the trimmed Origin is used.
  EXPECT_EQ(ResolveInstallSiteURL(req({{"Origin", " http://o.example:81 "}}), ""), "http://o.example:81/");
  // A null Origin is passed over, the invalid typed value is ignored, and the Referer contributes
  // only its scheme and host.
  EXPECT_EQ(
      ResolveInstallSiteURL(req({{"Origin", "null"}, {"Referer", "https://r.example/install?x"}}), "bad"),
      "https://r.example/");
  // Only the first forwarded host counts, trimmed, and the protocol is lowercased.
  EXPECT_EQ(ResolveInstallSiteURL(
                req({{"X-Forwarded-Host", " proxy.example , inner"}, {"X-Forwarded-Proto", "HTTPS"}}), ""),
            "https://proxy.example/");
  // From any other peer the forwarded headers are ignored.
  EXPECT_EQ(ResolveInstallSiteURL(req({{"X-Forwarded-Host", "proxy.example"}, {"X-Forwarded-Proto", "https"}},
                                      "198.51.100.7:5000"),
                                  ""),
            "http://wizard.local:8311/");
  // With no headers, the request's own host is used with http.
  EXPECT_EQ(ResolveInstallSiteURL(req({}), ""), "http://wizard.local:8311/");
  http::Request none;
  // A request with neither a host nor headers gives empty.
  EXPECT_EQ(ResolveInstallSiteURL(none, ""), "");
}

}  // namespace
}  // namespace zb::admin
