// Addresses read as a browser reads them: each input with the serialised URL a browser's parser
// gives for it, or "" where that parser fails.
#include "util/web_url.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::util {
namespace {

struct Case {
  std::string in;
  std::string href;  // "" when parsing fails
};

std::string href_of(std::string_view in, const WebUrl* base = nullptr) {
  auto u = parse_web_url(in, base);
  return u ? u->href() : "";
}

void expect_all(const std::vector<Case>& cases, const WebUrl* base = nullptr) {
  for (const auto& c : cases) EXPECT_EQ(href_of(c.in, base), c.href) << c.in;
}

TEST(WebUrl, SpecialUrls) {
  expect_all({
      {"http://example.com", "http://example.com/"},
      {"  HTTP://Example.COM:80/a/./b/../c?q=1#f  ", "http://example.com/a/c?q=1#f"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://ex\tam\nple.com/p\ra", "http://example.com/pa"},
      // A backslash is a slash: the host is what comes before it.
      {"http://example.com\\@evil.com/", "http://example.com/@evil.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:///example.com/", "http://example.com/"},
      {"http://user:pa ss@example.com/", "http://user:pa%20ss@example.com/"},
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
      {"http://example.com/a b<c>\"d`{e}^", "http://example.com/a%20b%3Cc%3E%22d%60%7Be%7D%5E"},
      {"http://example.com/?a b'c\"", "http://example.com/?a%20b%27c%22"},
      {"http://example.com/#a b`", "http://example.com/#a%20b%60"},
      {"http://example.com/%2e%2E/a/.%2e/b", "http://example.com/b"},
      {"http://example.com/\xC3\xA9", "http://example.com/%C3%A9"},
      {"ws://example.com:80/", "ws://example.com/"},
  });
}

TEST(WebUrl, HostsNoBrowserAccepts) {
  expect_all({
      {"http://ex<ample.com/", ""},
      {"http://>/", ""},
      {"http://%25/", ""},
      {"http://ex%3Cample.com/", ""},
      {"http://]/", ""},
      {"http://[example.com]/", ""},
      {"http://example.com:99999/", ""},
      {"http://example.com:65536/", ""},
      {"http://example.com:8x/", ""},
      {"http:///", ""},
      {"http://user@/", ""},
      {"http://a b/", ""},
      {"http://a^b/", ""},
      {"http://a|b/", ""},
      {"http://xn--/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://256.0.0.1/", ""},
      {"http://0x100000000/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[::1::]/", ""},
      {"http://[1.2.3.4]/", ""},
      {"file:///etc/passwd", ""},
  });
  expect_all({{"http://example.com:65535/", "http://example.com:65535/"}});
}

TEST(WebUrl, HostForms) {
  expect_all({
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://ex%61mple.com/", "http://example.com/"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://\xEF\xBC\xA1\xEF\xBC\x8E"
       "com/",
       "http://a.com/"},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
      {"http://-a-.example/", "http://-a-.example/"},
      {"http://ab--cd.example/", "http://ab--cd.example/"},
      {"http://192.168.0.1/", "http://192.168.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://a.1/", ""},
      {"http://a.0x/", ""},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8::0:1]:8080/", "http://[2001:db8::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
  });
}

TEST(WebUrl, RelativeToABase) {
  auto base = parse_web_url("https://site.example/dir/page?q#f");
  ASSERT_TRUE(base.has_value());
  expect_all(
      {
          {"/a/b?c#d", "https://site.example/a/b?c#d"},
          {"//other.example/x", "https://other.example/x"},
          {"/\\other.example/x", "https://other.example/x"},
          {"\\\\other.example", "https://other.example/"},
          {"x/../y", "https://site.example/dir/y"},
          {"?z", "https://site.example/dir/page?z"},
          {"#g", "https://site.example/dir/page?q#g"},
          {"", "https://site.example/dir/page?q"},
          {"//ex<ample.com/", ""},
          {"http:x", "http://x/"},
          {"https:x", "https://site.example/dir/x"},
      },
      &*base);
}

TEST(WebUrl, OtherSchemes) {
  expect_all({
      {"mailto:a@b.example?subject=x y", "mailto:a@b.example?subject=x%20y"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"foo://h%41st/p?q", "foo://h%41st/p?q"},
      {"foo://a b/", ""},
      {"x", ""},
  });
  auto u = parse_web_url("JavaScript:void(0)");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "javascript");
  EXPECT_TRUE(u->opaque_path);
}

}  // namespace
}  // namespace zb::util
