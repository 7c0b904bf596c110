// The tracking snippet, the loader and the core script over a real socket, against the real
// MariaDB: texts byte for byte, headers, validators and 304s, the not-found rules and the seen
// stamp.
#include "pipeline/tracker/sdk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/project_root.h"
#include "db/database.h"
#include "http/content_coding.h"
#include "http/http_date.h"
#include "pipeline/routes.h"
#include "pipeline/tracker/sdk_detail.h"
#include "support/db/schema_db.h"
#include "support/http/content_decoding.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

namespace zb::pipeline {
namespace {

using test::HeaderList;

constexpr std::string_view kCoreText = "/* core */ console.log('zb');\n";
constexpr int64_t kCoreMtime = 1700000000;

int64_t now() {
  return static_cast<int64_t>(std::time(nullptr));
}

TEST(SDKText, SnippetAndScriptURL) {
  struct Case {
    std::string_view base, key, url;
  } cases[] = {
      {"https://stats.example", "sk_0123abcd", "https://stats.example/zembrite/sk_0123abcd.js"},
      {" https://stats.example/// ", " sk_1 ", "https://stats.example/zembrite/sk_1.js"},
      {"", "sk_2", "/zembrite/sk_2.js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SDKScriptURL(c.base, c.key), c.url);
    EXPECT_EQ(BuildSDKEmbedCode(c.base, c.key), "<script src=\"" + std::string(c.url) + "\" async></script>");
  }
  // The URL is HTML-escaped inside the attribute.
  EXPECT_EQ(BuildSDKEmbedCode("https://a.example/x?a=1&b=\"2\"", "k"),
            "<script src=\"https://a.example/x?a=1&amp;b=&#34;2&#34;/zembrite/k.js\" async></script>");
}

TEST(SDKText, LoaderIsOneFunctionWithQuotedTexts) {
  std::string js = BuildSDKSiteLoaderJS("sk_1</script>", "https://s.example/collect",
                                        "https://s.example/zembrite/sdk.js?v=5", {"a.example", "b.example"});
  EXPECT_TRUE(
      js.starts_with("(function(w,d){w.ZembriteSiteKey=\"sk_1\\u003c/script\\u003e\";"
                     "w.ZembriteEndpoint=\"https://s.example/collect\";"
                     "w.ZembriteHosts=[\"a.example\",\"b.example\"];"))
      << js;
  EXPECT_TRUE(js.ends_with("zbLoad(\"https://s.example/zembrite/sdk.js?v=5\",1e4)})(window,document);\n"))
      << js;
  // The core script is added as a script element (a page's script-src allows its host), never
  // run from fetched text, which a Content-Security-Policy refuses as inline code.
  EXPECT_NE(js.find("function zbLoad(u,ms){"), std::string::npos);
  // Under Trusted Types the address is made by the loader's own policy "zembrite", which makes
  // only that address; a policy the page refuses, or an address the page's default policy refuses,
  // is caught, so nothing throws into the page.
  EXPECT_NE(
      js.find("try{p=tt&&tt.createPolicy(\"zembrite\",{createScriptURL:function(){return u}})}catch(e){}"),
      std::string::npos);
  EXPECT_NE(js.find("try{el.src=p?p.createScriptURL(u):u}catch(e){return}"), std::string::npos);
  EXPECT_NE(js.find("el.crossOrigin=\"anonymous\""), std::string::npos);
  EXPECT_EQ(js.find(".text"), std::string::npos);
  EXPECT_EQ(js.find("fetch"), std::string::npos);
  EXPECT_EQ(js.find("</"), std::string::npos);
  EXPECT_LT(js.size(), 700u);  // short: every page view revalidates it
  EXPECT_EQ(quoteJSString("a&b\u2028"), "\"a\\u0026b\\u2028\"");
}

// Every text that tells a site owner where the snippet goes gives the same answer, in both
// languages: the help page, the home page's steps, the snippet dialog and the empty dashboard all
// put it into the head, just before </head> (the loader is async, so it holds nothing up there).
TEST(SDKText, EveryTextPutsTheSnippetIntoTheHead) {
  struct Text {
    std::string_view file, key;
  } texts[] = {
      {"public/help.json", "page.body"},
      {"public.json", "home.step2_body"},
      {"sites.json", "sites.snippet_help"},
      {"reports.json", "reports.empty_body"},
  };
  struct Language {
    std::string_view dir, answer;
  } languages[] = {
      {"en", "into the head of every page"},
      {"zh-cn", "每个页面的 head 中，紧挨在"},
  };
  for (const Language& lang : languages) {
    for (const Text& t : texts) {
      const std::string path =
          std::string(ZB_SOURCE_DIR) + "/language/" + std::string(lang.dir) + "/" + std::string(t.file);
      auto text = util::read_file(path);
      ASSERT_TRUE(text) << path;
      auto pack = util::json_parse(*text);
      ASSERT_TRUE(pack && pack->contains(t.key)) << path << " " << t.key;
      // An HTML text writes the tag as character references.
      const std::string said = util::replace_all(
          util::replace_all((*pack)[std::string(t.key)].get<std::string>(), "&lt;", "<"), "&gt;", ">");
      EXPECT_NE(said.find(lang.answer), std::string::npos) << lang.dir << " " << t.key << ": " << said;
      EXPECT_NE(said.find("</head>"), std::string::npos) << lang.dir << " " << t.key << ": " << said;
      for (std::string_view other : {"</body>", "body tag", "body 结束"})
        EXPECT_EQ(said.find(other), std::string::npos) << lang.dir << " " << t.key << ": " << said;
    }
  }
}

TEST(SDKText, RequestHostWithoutConfiguredSiteURL) {
  test::TempDir dir;
  dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
  struct Case {
    const char* what;
    std::string host, proto;
    bool tls;
    std::string want;
  } cases[] = {
      {"plain", "stats.example:8311", "", false, "http://stats.example:8311"},
      {"tls", "stats.example", "", true, "https://stats.example"},
      {"forwarded https", "stats.example", " HTTPS ", false, "https://stats.example"},
      {"forwarded https keeps the proxy's port", "stats.example:8443", "https", false,
       "https://stats.example:8443"},
      {"forwarded http over tls", "stats.example", "http", true, "http://stats.example"},
      {"forwarded by an untrusted peer", "stats.example", "https", false, "http://stats.example"},
      {"other forwarded scheme follows the connection", "stats.example", "wss", true,
       "https://stats.example"},
      {"ipv6", "[::1]:8080", "", false, "http://[::1]:8080"},
      {"no host", "", "", false, ""},
      {"markup in host", "a.example\"><script>", "", false, ""},
      {"path in host", "a.example/x", "", false, ""},
      {"user in host", "u@a.example", "", false, ""},
      {"bad port", "a.example:99999", "", false, ""},
      {"empty port", "a.example:", "", false, ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    // The loopback peer is a trusted proxy by default.
    r.remote_addr =
        std::string(c.what).find("untrusted") == std::string::npos ? "127.0.0.1:4000" : "198.51.100.3:4000";
    r.host = c.host;
    if (!c.proto.empty()) r.headers.set("X-Forwarded-Proto", c.proto);
    r.tls = c.tls;
    EXPECT_EQ(requestHost(r), c.want) << c.what;
    EXPECT_TRUE(request_base(r).from_request) << c.what;
  }
  dir.write("config.json",
            R"({"app":{"site_url":"https://pub.example//"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
  http::Request r;
  r.host = "evil.example";
  EXPECT_EQ(requestHost(r), "https://pub.example");
  EXPECT_FALSE(request_base(r).from_request);
}

// A project root with the core script, a configuration without a public address, the database
// as the process-wide handle, and a server with the script routes.
class SDKRoutes : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
    core_path = dir.write("static/js/zembrite-sdk.js", kCoreText);
    set_core_mtime(kCoreMtime);
    core::SetProjectRoot(dir.str());
    ASSERT_TRUE(core::InitDB(&config).has_value());
    detail::forget_sdk_seen_stamps();
    exec("INSERT INTO zb_users (id, username) VALUES (1, 'owner')");
    live = add_site("sk_live", 1, 1, "NULL");
    paused = add_site("sk_paused", 0, 1, "NULL");
    add_site("sk_deleted", 1, 0, "1700000000");
    add_site("sk_status0", 1, 0, "0");
    RegisterSDKRoutes(server.router);
    server.start();
  }
  void TearDown() override {
    server.stop();
    (void)core::CloseDB();
    core::SetProjectRoot("");
    SchemaDbTest::TearDown();
  }

  int64_t add_site(const std::string& key, int collect, int status, const std::string& deleted_at) {
    exec("INSERT INTO zb_sites (user_id, site_key, name, collect_enabled, status, deleted_at) VALUES (1, '" +
         key + "', 'x', " + std::to_string(collect) + ", " + std::to_string(status) + ", " + deleted_at +
         ")");
    return scalar("SELECT id FROM zb_sites WHERE site_key = ?", {key});
  }

  void set_core_mtime(int64_t t) {
    struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, core_path.c_str(), times, 0), 0);
  }

  test::HttpReply get(const std::string& target, const HeaderList& h = {}) {
    auto r = server.get(target, h);
    EXPECT_TRUE(r.has_value()) << target;
    return r ? *r : test::HttpReply{};
  }

  int64_t seen_at(int64_t id) { return scalar("SELECT sdk_last_seen_at FROM zb_sites WHERE id = ?", {id}); }

  std::string core_etag() const {
    return "W/\"zb-sdk-" + std::to_string(kCoreMtime) + "-" + std::to_string(kCoreText.size()) + "\"";
  }

  test::TempDir dir;
  std::filesystem::path core_path;
  test::TestServer server;
  int64_t live = 0, paused = 0;
};

TEST_F(SDKRoutes, CoreScriptUnderEveryNameAndBothRoutes) {
  for (std::string prefix : {"/zembrite/", "/sdk/"}) {
    for (std::string name : {"sdk.js", "SDK.JS", "zembrite-sdk.js", "Zembrite.js", "%20sdk.js%20"}) {
      auto r = get(prefix + name);
      EXPECT_EQ(r.status, 200) << prefix << name;
      EXPECT_EQ(r.body, kCoreText) << prefix << name;
      EXPECT_EQ(r.header("Content-Type"), "application/javascript; charset=utf-8");
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.header("ETag"), core_etag());
      EXPECT_EQ(r.header("Last-Modified"), http::http_date(kCoreMtime));
      EXPECT_EQ(r.header("Cache-Control"), "public, max-age=0, must-revalidate");
    }
  }
}

TEST_F(SDKRoutes, CoreScriptCacheControlFollowsTheVersion) {
  std::string v = std::to_string(kCoreMtime);
  EXPECT_EQ(get("/zembrite/sdk.js?v=" + v).header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(get("/zembrite/sdk.js?v=%20" + v + "%20").header("Cache-Control"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(get("/zembrite/sdk.js?v=1600000000").header("Cache-Control"),
            "public, max-age=0, must-revalidate");
  // A new file changes the version, so the old v is no longer immutable and the ETag moves.
  set_core_mtime(kCoreMtime + 60);
  auto r = get("/zembrite/sdk.js?v=" + v);
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=0, must-revalidate");
  EXPECT_EQ(r.header("ETag"),
            "W/\"zb-sdk-" + std::to_string(kCoreMtime + 60) + "-" + std::to_string(kCoreText.size()) + "\"");
}

TEST_F(SDKRoutes, CoreScriptValidators) {
  std::string lm = http::http_date(kCoreMtime);
  std::string later = http::http_date(kCoreMtime + 10);
  std::string earlier = http::http_date(kCoreMtime - 10);
  struct Case {
    const char* what;
    HeaderList headers;
    int status;
  } cases[] = {
      {"exact ETag", {{"If-None-Match", core_etag()}}, 304},
      {"exact ETag with blanks", {{"If-None-Match", " " + core_etag() + " "}}, 304},
      {"list holding the ETag", {{"If-None-Match", "\"other\", " + core_etag()}}, 304},
      {"star", {{"If-None-Match", "*"}}, 304},
      {"other ETag", {{"If-None-Match", "W/\"zb-sdk-1-1\""}}, 200},
      {"other ETag wins over a later date", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", later}}, 200},
      {"same date", {{"If-Modified-Since", lm}}, 304},
      {"later date", {{"If-Modified-Since", later}}, 304},
      {"earlier date", {{"If-Modified-Since", earlier}}, 200},
      {"no date", {{"If-Modified-Since", "yesterday"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = get("/zembrite/sdk.js", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.what;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.what;
  }
}

TEST_F(SDKRoutes, LoaderTextAndHeaders) {
  for (std::string target :
       {"/zembrite/sk_live.js", "/sdk/sk_live.js", "/zembrite/sk_live", "/zembrite/%20sk_live.js"}) {
    auto r = get(target, {{"Host", "stats.example:8311"}});
    ASSERT_EQ(r.status, 200) << target;
    std::string want =
        BuildSDKSiteLoaderJS("sk_live", "http://stats.example:8311/collect",
                             "http://stats.example:8311/zembrite/sdk.js?v=" + std::to_string(kCoreMtime));
    EXPECT_EQ(r.body, want) << target;
    EXPECT_EQ(r.header("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=0, must-revalidate");
    // Without a configured site URL the text follows the Host: caches are told so, and the
    // validator holds a digest of the text, address included.
    EXPECT_EQ(r.header("ETag"), "W/\"zb-ldr-sk_live-" + std::to_string(kCoreMtime) + "-" +
                                    std::to_string(want.size()) + "-" + util::sha1_hex(want).substr(0, 8) +
                                    "\"");
    EXPECT_EQ(r.header("Vary"), "Host, X-Forwarded-Proto, Accept-Encoding");
    EXPECT_EQ(r.header("Last-Modified"), http::http_date(kCoreMtime));
  }
  // Two hosts whose loaders have the same length get different validators, and one host's
  // validator does not answer 304 for the other.
  auto a = get("/zembrite/sk_live.js", {{"Host", "aaaa.example"}});
  auto b = get("/zembrite/sk_live.js", {{"Host", "bbbb.example"}});
  ASSERT_EQ(a.body.size(), b.body.size());
  EXPECT_NE(a.header("ETag"), b.header("ETag"));
  EXPECT_EQ(
      get("/zembrite/sk_live.js", {{"Host", "bbbb.example"}, {"If-None-Match", a.header("ETag")}}).status,
      200);
  // With a configured site URL the text is the same for every request: no Vary, and the ETag of
  // key, version, length and the text's digest.
  dir.write("config.json",
            R"({"app":{"site_url":"https://pub.example/"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
  auto fixed = get("/zembrite/sk_live.js", {{"Host", "stats.example:8311"}});
  EXPECT_EQ(fixed.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(fixed.header("ETag"), "W/\"zb-ldr-sk_live-" + std::to_string(kCoreMtime) + "-" +
                                      std::to_string(fixed.body.size()) + "-" +
                                      util::sha1_hex(fixed.body).substr(0, 8) + "\"");
  dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
  // The loader never gets the immutable header, whatever its query says.
  EXPECT_EQ(get("/zembrite/sk_live.js?v=" + std::to_string(kCoreMtime)).header("Cache-Control"),
            "public, max-age=0, must-revalidate");
  // A Host that is no host[:port] gives relative addresses.
  auto rel = get("/zembrite/sk_live.js", {{"Host", "a.example\"><x"}});
  EXPECT_EQ(rel.body,
            BuildSDKSiteLoaderJS("sk_live", "/collect", "/zembrite/sdk.js?v=" + std::to_string(kCoreMtime)));
}

// The loader names the site's allowed hosts and domain, each once, for the script to take as its
// own; other hosts of the same length give another ETag, so no browser keeps a stale loader.
TEST_F(SDKRoutes, LoaderNamesTheSiteHosts) {
  exec("UPDATE zb_sites SET domain = 'shop.example' WHERE id = " + std::to_string(live));
  exec("INSERT INTO zb_site_origins (site_id, origin_or_host) VALUES (" + std::to_string(live) +
       ", 'aa.example'), (" + std::to_string(live) + ", 'shop.example'), (" + std::to_string(live) + ", '')");
  auto r = get("/zembrite/sk_live.js", {{"Host", "stats.example"}});
  ASSERT_EQ(r.status, 200);
  const std::string core_url = "http://stats.example/zembrite/sdk.js?v=" + std::to_string(kCoreMtime);
  EXPECT_EQ(r.body, BuildSDKSiteLoaderJS("sk_live", "http://stats.example/collect", core_url,
                                         {"aa.example", "shop.example"}));
  EXPECT_NE(r.body.find(";w.ZembriteHosts=[\"aa.example\",\"shop.example\"];"), std::string::npos);
  exec("UPDATE zb_site_origins SET origin_or_host = 'bb.example' WHERE origin_or_host = 'aa.example'");
  auto moved = get("/zembrite/sk_live.js", {{"Host", "stats.example"}, {"If-None-Match", r.header("ETag")}});
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body.size(), r.body.size());
  EXPECT_NE(moved.header("ETag"), r.header("ETag"));
  EXPECT_NE(moved.body.find("\"bb.example\""), std::string::npos);
}

// The core script goes out compressed as the file serving does it; its ETag is the coding's.
TEST_F(SDKRoutes, CoreScriptIsSentCompressed) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "var a" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  core_path = dir.write("static/js/zembrite-sdk.js", text);
  set_core_mtime(kCoreMtime);
  const std::string etag = "W/\"zb-sdk-" + std::to_string(kCoreMtime) + "-" + std::to_string(text.size());
  auto br = get("/zembrite/sdk.js", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(br.header("Content-Encoding"), "br");
  EXPECT_EQ(br.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(br.header("ETag"), etag + "-br\"");
  EXPECT_EQ(test::unbrotli(br.body).value_or(""), text);
  auto gz = get("/sdk/sdk.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.header("ETag"), etag + "-gz\"");
  EXPECT_EQ(test::gunzip(gz.body).value_or(""), text);
  EXPECT_EQ(get("/zembrite/sdk.js", {{"Accept-Encoding", "br"}, {"If-None-Match", etag + "-br\""}}).status,
            304);
  EXPECT_EQ(get("/zembrite/sdk.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag + "-br\""}}).status,
            200);
  auto plain = get("/zembrite/sdk.js");
  EXPECT_EQ(plain.header("ETag"), etag + "\"");
  EXPECT_EQ(plain.body, text);
}

// The loader goes out compressed too, with the coding's validator; each coding's ETag answers
// 304 only for a request that takes that coding.
TEST_F(SDKRoutes, LoaderIsSentCompressed) {
  auto plain = get("/zembrite/sk_live.js", {{"Host", "stats.example"}});
  ASSERT_EQ(plain.status, 200);
  ASSERT_GE(plain.body.size(), http::kMinCodedFileBytes);
  const std::string etag = plain.header("ETag");
  ASSERT_TRUE(etag.ends_with("\""));
  const std::string stem = etag.substr(0, etag.size() - 1);
  struct Case {
    const char* accept;
    const char* coding;
    const char* suffix;
  } cases[] = {{"gzip, br", "br", "-br\""}, {"gzip", "gzip", "-gz\""}};
  for (const auto& c : cases) {
    auto r = get("/zembrite/sk_live.js", {{"Host", "stats.example"}, {"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.header("Content-Encoding"), c.coding);
    EXPECT_EQ(r.header("ETag"), stem + c.suffix);
    EXPECT_LT(r.body.size(), plain.body.size());
    const auto decoded = std::string(c.coding) == "br" ? test::unbrotli(r.body) : test::gunzip(r.body);
    EXPECT_EQ(decoded.value_or(""), plain.body) << c.coding;
    EXPECT_EQ(
        get("/zembrite/sk_live.js",
            {{"Host", "stats.example"}, {"Accept-Encoding", c.accept}, {"If-None-Match", r.header("ETag")}})
            .status,
        304);
    EXPECT_EQ(
        get("/zembrite/sk_live.js", {{"Host", "stats.example"}, {"If-None-Match", r.header("ETag")}}).status,
        200);
  }
}

// The script the build ships: minified from its readable source, and small on the wire.
TEST(SDKShipped, MinifiedScriptIsSmallOnTheWire) {
  const std::string root = ZB_SOURCE_DIR;
  auto source = util::read_file(root + "/src/pipeline/tracker/zembrite-sdk.js");
  auto shipped = util::read_file(root + "/static/js/zembrite-sdk.js");
  ASSERT_TRUE(source && shipped) << "the build makes static/js/zembrite-sdk.js";
  EXPECT_LT(shipped->size(), source->size() * 2 / 3);
  EXPECT_EQ(shipped->find("\n//"), std::string::npos);  // no comments are left
  EXPECT_NE(shipped->find("ZembriteHosts"), std::string::npos);
  EXPECT_NE(shipped->find("ZembriteEndpoint"), std::string::npos);

  core::SetProjectRoot(root);
  test::TestServer server;
  RegisterSDKRoutes(server.router);
  server.start();
  for (const char* coding : {"br", "gzip"}) {
    auto r = server.get("/zembrite/sdk.js", {{"Accept-Encoding", coding}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Encoding"), coding);
    EXPECT_LT(r->body.size(), 2500u) << coding;
    const auto decoded = std::string(coding) == "br" ? test::unbrotli(r->body) : test::gunzip(r->body);
    EXPECT_EQ(decoded.value_or(""), *shipped) << coding;
    std::printf("tracking script: %zu bytes minified, %zu bytes as %s\n", shipped->size(), r->body.size(),
                coding);
  }
  server.stop();
  core::SetProjectRoot("");
}

TEST_F(SDKRoutes, LoaderValidators) {
  auto first = get("/zembrite/sk_live.js");
  ASSERT_EQ(first.status, 200);
  std::string etag = first.header("ETag");
  std::string lm = http::http_date(kCoreMtime);
  struct Case {
    const char* what;
    HeaderList headers;
    int status;
  } cases[] = {
      {"exact ETag", {{"If-None-Match", etag}}, 304},
      {"list holding the ETag", {{"If-None-Match", "\"a\", " + etag}}, 200},
      {"star", {{"If-None-Match", "*"}}, 200},
      {"other ETag wins over a matching date", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", lm}}, 200},
      {"same date", {{"If-Modified-Since", lm}}, 304},
      {"earlier date", {{"If-Modified-Since", http::http_date(kCoreMtime - 1)}}, 200},
  };
  for (const auto& c : cases) {
    auto r = get("/zembrite/sk_live.js", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.what;
  }
}

TEST_F(SDKRoutes, NotFound) {
  const char* targets[] = {
      "/zembrite/sk_live.JS",     // the upper-case ending stays part of the key
      "/zembrite/sk_deleted.js",  // deleted
      "/zembrite/sk_status0.js",  // status 0
      "/zembrite/sk_nobody.js",   // no such key
      "/zembrite/.js",            // nothing left of the key
      "/zembrite/%20",            // blank
      "/zembrite/%2e%2e",         // decoded parent step
      "/zembrite/sk_live%2e%2e.js",
      "/sdk/..%2Fsdk.js",  // decoded slash
      "/zembrite/a%2Fsdk.js",
      "/zembrite/a%5Csdk.js",     // decoded backslash
      "/zembrite/sk_live%00.js",  // decoded NUL
  };
  for (const char* t : targets) {
    auto r = get(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, "404 page not found\n") << t;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << t;
  }
}

TEST_F(SDKRoutes, PausedSiteGetsItsLoaderAndItsStampMoves) {
  EXPECT_EQ(seen_at(paused), 0);
  const int64_t before = now();
  auto r = get("/zembrite/sk_paused.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(seen_at(paused), before);
  EXPECT_LE(seen_at(paused), now());
}

TEST_F(SDKRoutes, SeenStampAtMostOncePerInterval) {
  int64_t old = now() - 1000;
  exec("UPDATE zb_sites SET sdk_last_seen_at = " + std::to_string(old) +
       " WHERE id = " + std::to_string(live));
  const int64_t before = now();
  get("/zembrite/sk_live.js");
  int64_t stamped = seen_at(live);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, now());
  // Further loaders within the interval cost this process no statement: a stamp put back by
  // hand stays as it is.
  exec("UPDATE zb_sites SET sdk_last_seen_at = " + std::to_string(old) +
       " WHERE id = " + std::to_string(live));
  for (int i = 0; i < 5; ++i) get("/zembrite/sk_live.js");
  EXPECT_EQ(seen_at(live), old);
  // Another process's recent stamp is respected by the statement itself.
  detail::forget_sdk_seen_stamps();
  int64_t recent = now() - 100;
  exec("UPDATE zb_sites SET sdk_last_seen_at = " + std::to_string(recent) +
       " WHERE id = " + std::to_string(live));
  get("/zembrite/sk_live.js");
  EXPECT_EQ(seen_at(live), recent);
  // Deleted sites are never stamped; ids below 1 do nothing.
  detail::forget_sdk_seen_stamps();
  int64_t deleted = scalar("SELECT id FROM zb_sites WHERE site_key = 'sk_deleted'");
  recordSDKSeen(deleted);
  recordSDKSeen(0);
  EXPECT_EQ(seen_at(deleted), 0);
}

TEST_F(SDKRoutes, MissingCoreFile) {
  std::filesystem::remove(core_path);
  auto core = get("/zembrite/sdk.js");
  EXPECT_EQ(core.status, 404);
  EXPECT_EQ(core.body, "404 page not found\n");
  int64_t before = now();
  auto loader = get("/zembrite/sk_live.js", {{"Host", "stats.example"}});
  EXPECT_EQ(loader.status, 200);
  EXPECT_EQ(loader.body, BuildSDKSiteLoaderJS("sk_live", "http://stats.example/collect",
                                              "http://stats.example/zembrite/sdk.js"));
  auto lm = http::parse_http_date(loader.header("Last-Modified"));
  ASSERT_TRUE(lm.has_value());
  EXPECT_GE(*lm, before - 1);
  EXPECT_LE(*lm, now() + 1);
  EXPECT_EQ(loader.header("ETag").find("W/\"zb-ldr-sk_live-0-"), 0u);
}

TEST_F(SDKRoutes, LoaderWithoutDatabase) {
  ASSERT_TRUE(core::CloseDB().has_value());
  auto r = get("/zembrite/sk_live.js");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "unavailable\n");
  EXPECT_EQ(get("/zembrite/sdk.js").status, 200);
}

}  // namespace
}  // namespace zb::pipeline
