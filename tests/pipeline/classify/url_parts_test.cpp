#include "pipeline/classify/url_parts.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::pipeline {
namespace {

TEST(SplitUrl, PiecesAsWritten) {
  const UrlParts full = split_url("HTTPS://us%zz:pw@Host.example:8080/a%2Fb?q=1;x#frag%");
  EXPECT_EQ(full.scheme, "HTTPS");
  EXPECT_TRUE(full.has_authority);
  EXPECT_TRUE(full.has_userinfo);
  EXPECT_EQ(full.userinfo, "us%zz:pw");
  EXPECT_EQ(full.host, "Host.example:8080");
  EXPECT_EQ(full.path, "/a%2Fb");
  EXPECT_EQ(full.query, "q=1;x");
  EXPECT_EQ(full.fragment, "frag%");

  const UrlParts bare = split_url("www.example.com/page#top?x");
  EXPECT_EQ(bare.scheme, "");
  EXPECT_FALSE(bare.has_authority);
  EXPECT_EQ(bare.path, "www.example.com/page");
  EXPECT_FALSE(bare.has_query);
  EXPECT_EQ(bare.fragment, "top?x");

  const UrlParts app = split_url("android-app://com.example.app");
  EXPECT_EQ(app.scheme, "android-app");
  EXPECT_EQ(app.host, "com.example.app");
  EXPECT_EQ(app.path, "");

  EXPECT_EQ(split_url("//cdn.example/x").host, "cdn.example");
  EXPECT_FALSE(split_url("about:blank").has_authority);
  EXPECT_EQ(split_url("1http://x/").scheme, "");  // a scheme starts with a letter
}

TEST(HostName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"WWW.Example.COM", "www.example.com"},
      {"www.example.com:443", "www.example.com"},
      {"www.example.com:", "www.example.com"},
      {"www.example.com.", "www.example.com"},
      {"[2001:DB8::1]:8080", "2001:db8::1"},
      {"[::1]", "::1"},
      {"[::1", ""},
      {"[::1]x", ""},
      {"host:abc", ""},
      {"a:b:c", ""},
      {"a%3Ab.example", ""},
      {"a b.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_name(c.in), c.want) << c.in;
}

TEST(CanonicalPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"/docs/intro", "/docs/intro"},
      {"/a%20b", "/a b"},
      {"/%E4%B8%AD%e6%96%87", "/中文"},
      {"/中文", "/中文"},
      {"/a%2fb%2F", "/a%2Fb%2F"},
      {"/a%3f%23", "/a%3F%23"},
      {"/a%25b", "/a%25b"},
      {"/a%b", "/a%25b"},
      {"/a%", "/a%25"},
      {"/%41%42c", "/ABc"},
      {"/%E4%B8", "/%E4%B8"},      // a character cut short stays escaped
      {"/\xe4\xb8", "/%E4%B8"},    // as written too
      {"/%C0%AF", "/%C0%AF"},      // an overlong form is no UTF-8
      {"/a%09b%7F", "/a%09b%7F"},  // control characters stay escapes
      {"/a\tb", "/a%09b"},
      {"/a+b;c=d&e", "/a+b;c=d&e"},
      {"%20/a%20", "%20/a%20"},  // blanks at the ends stay escapes
      {" /a ", "%20/a%20"},
      {"/a%C2%A0", "/a%C2%A0"},  // so does a no-break space
      {"%20%20", "%20%20"},
      {"/a%20%20b", "/a  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_path(c.in), c.want) << c.in;
}

TEST(CanonicalPath, TheFormIsStable) {
  const std::string inputs[] = {
      "/a%20b", "/%FF%FE",        "/\xff\x80%80", "/%E4%B8%AD%E4", "/100%",
      "/%2525", "/%C2%A0x%C2%A0", " %20 ",        "/a%0Db",        "/%F0%9F%98%80/%F0%9F%98",
  };
  for (const std::string& in : inputs) {
    const std::string once = canonical_path(in);
    EXPECT_EQ(canonical_path(once), once) << in;
  }
}

TEST(ParseQueryPairs, KeepsPairsThatHoldSemicolons) {
  const util::Values q = parse_query_pairs("id=5;x=1&q=a+b&bad=%zz&k");
  EXPECT_EQ(q.get("id"), "5;x=1");
  EXPECT_EQ(q.get("q"), "a b");
  EXPECT_FALSE(q.has("bad"));  // does not decode
  EXPECT_TRUE(q.has("k"));
  EXPECT_EQ(q.encode(), "id=5%3Bx%3D1&k=&q=a+b");
}

TEST(CutUrlText, NeverSplitsACharacterOrAnEscape) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 3, "abc"},
      {"ab%2Fcd", 4, "ab"},
      {"ab%2Fcd", 3, "ab"},
      {"ab%2Fcd", 5, "ab%2F"},
      {"ab%zzcd", 4, "ab%z"},  // no escape, nothing to keep whole
      {"a中b", 3, "a"},
      {"a中b", 4, "a中"},
      // A character written as escapes is kept whole or left out whole.
      {"q=%E4%B8%AD%E6%96%87", 12, "q=%E4%B8%AD"},
      {"q=%E4%B8%AD%E6%96%87", 17, "q=%E4%B8%AD"},
      {"q=%E4%B8%AD%E6%96%87", 20, "q=%E4%B8%AD%E6%96%87"},
      {"q=%e4%b8%ad%e6%96", 16, "q=%e4%b8%ad"},
      {"q=%C3%A9x", 5, "q="},
      {"q=%C3%A9x", 8, "q=%C3%A9"},
      {"q=%F0%9F%98%80!", 13, "q="},
      {"q=%F0%9F%98%80!", 14, "q=%F0%9F%98%80"},
      // Escapes that are no character's (a continuation byte alone, a byte that starts none) as
      // they come: none of them is split.
      {"q=%B8%AD%41", 8, "q=%B8%AD"},
      {"q=%FF%41", 5, "q=%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_url_text(c.in, c.max), c.want) << c.in << " " << c.max;
}

// A cut inside the key of the query's last pair leaves that pair out with its separator; a cut
// elsewhere (in a value, the path, the fragment) is cut_url_text's.
TEST(CutUrlTextAtPairs, LeavesOutAPairWhoseKeyTheCutBroke) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"/s?a=1&topic=2", 20, "/s?a=1&topic=2"},  // no cut
      {"/s?a=1&topic=2", 9, "/s?a=1"},           // "&to" is no pair
      {"/s?a=1&topic=2", 7, "/s?a=1"},           // nothing of the key
      {"/s?a=1&topic=2", 12, "/s?a=1&topic"},    // the whole key, "=" next
      {"/s?a=1&topic=2", 13, "/s?a=1&topic="},   // the value cut
      {"/s?a=1&topic=2", 6, "/s?a=1"},           // "&" next: the pair is whole
      {"/s?a=1&topic=2", 5, "/s?a="},
      {"/s?abc=1", 4, "/s"},                   // the only pair: the "?" goes too
      {"/s?a=1&flag&b=2", 11, "/s?a=1&flag"},  // a key without "=" that the cut left whole
      {"/path/long", 4, "/pat"},               // before any query
      {"/s#a=1&topic", 9, "/s#a=1&to"},        // in the fragment
      {"/s?a=1#topic", 9, "/s?a=1#to"},
      {"/s?a=1&t%6Fpic=2", 9, "/s?a=1"},  // an escape in the key is not split either
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_url_text_at_pairs(c.in, c.max), c.want) << c.in << " " << c.max;
  }
}

}  // namespace
}  // namespace zb::pipeline
