#include "util/url.h"

#include <gtest/gtest.h>

namespace zb::util {
namespace {

TEST(Url, Parse) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"https://example.com", "https", "example.com", "example.com", "", "", "", ""},
      {"HTTP://u:p@Example.com:8080/a%20b/c?x=1&y=2#frag", "http", "Example.com:8080", "Example.com", "8080",
       "/a b/c", "x=1&y=2", "frag"},
      {"http://[2001:db8::1]:443/p", "http", "[2001:db8::1]:443", "2001:db8::1", "443", "/p", "", ""},
      {"/relative/path?q=%41", "", "", "", "", "/relative/path", "q=%41", ""},
      {"//cdn.example/x.js", "", "cdn.example", "cdn.example", "", "/x.js", "", ""},
  };
  for (const auto& c : cases) {
    auto u = url_parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
  auto mail = url_parse("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_EQ(mail->opaque, "someone@example.com");
}

TEST(Url, ParseErrors) {
  for (const char* bad :
       {"http://host/%zz", "http://host:port/", "http://[::1/", "a\nb", ":nope", "http://ex ample.com/",
        "https://a{b}.example/", "http://a\\b.example/", "http://a|b/"}) {
    EXPECT_FALSE(url_parse(bad).has_value()) << bad;
  }
}

TEST(Url, WriteBack) {
  for (const char* s : {"https://example.com/a/b?x=1#f", "http://u@h:1/p%2Fq", "mailto:a@b"}) {
    auto u = url_parse(s);
    ASSERT_TRUE(u.has_value()) << s;
    EXPECT_EQ(u->str(), s);
  }
}

TEST(Url, QueryEscapeAndUnescape) {
  EXPECT_EQ(query_escape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(path_escape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*query_unescape("a+b%20c"), "a b c");
  EXPECT_EQ(*path_unescape("a+b"), "a+b");
  EXPECT_FALSE(query_unescape("%4").has_value());
  EXPECT_FALSE(query_unescape("%G1").has_value());
}

TEST(Url, HostNames) {
  const std::string label63(63, 'a');
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"example.com", true},
      {"WWW.Example-1.co_uk", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"2001:db8::1", true},
      {label63 + ".example", true},
      {long_name, true},
      {"", false},
      {".example", false},
      {"a..example", false},
      {"example.", false},
      {label63 + "a.example", false},
      {long_name + "b", false},
      {"\"><img src=x onerror=alert(1)>.example", false},
      {"a b.example", false},
      {"a/b", false},
      {"user@example.com", false},
      {"example.com:8080", false},
      {"[::1]", false},
      {"\xE4\xBE\x8B\xE5\xAD\x90.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_name(c.host), c.ok) << c.host;
}

TEST(Url, ValuesFirstWinsAndEncodeSorted) {
  std::string err;
  Values v = parse_query("b=2&a=1&a=3&bad=%zz&semi=1;x=2&&empty=&noval", &err);
  EXPECT_EQ(v.get("a"), "1");
  EXPECT_EQ(v.all("a")->size(), 2u);
  EXPECT_EQ(v.get("b"), "2");
  EXPECT_FALSE(v.has("bad"));
  EXPECT_FALSE(v.has("semi"));
  EXPECT_TRUE(v.has("empty"));
  EXPECT_TRUE(v.has("noval"));
  EXPECT_FALSE(err.empty());
  v.set("zb_locale", "zh-cn");
  v.del("noval");
  EXPECT_EQ(v.encode(), "a=1&a=3&b=2&empty=&zb_locale=zh-cn");
}

}  // namespace
}  // namespace zb::util
