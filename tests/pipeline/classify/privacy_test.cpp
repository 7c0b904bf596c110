#include "pipeline/classify/privacy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "pipeline/classify/classify.h"
#include "util/fs.h"

namespace zb::pipeline {
namespace {

TEST(HashIP, SaltedTruncatedSha256OfTheNormalisedAddress) {
  // SHA-256 of the default salt followed by "203.0.113.5", first 16 bytes.
  const std::string want = "8fb80dc64c7015c7716abeab5d850396";
  EXPECT_EQ(hash_ip_with_salt("203.0.113.5", kDefaultIPHashSalt), want);
  EXPECT_EQ(hash_ip_with_salt(" 203.0.113.5:8443 ", kDefaultIPHashSalt), want);
  EXPECT_EQ(hash_ip_with_salt("::ffff:203.0.113.5", kDefaultIPHashSalt), want);
  EXPECT_EQ(hash_ip_with_salt("2001:db8::1", kDefaultIPHashSalt), "a70f254ed1611c19d90b8e776fb1559b");
  // A direct IPv6 peer written in brackets, with or without a port, hashes like the bare address.
  EXPECT_EQ(hash_ip_with_salt("[2001:db8::1]", kDefaultIPHashSalt), "a70f254ed1611c19d90b8e776fb1559b");
  EXPECT_EQ(hash_ip_with_salt("[2001:db8::1]:443", kDefaultIPHashSalt), "a70f254ed1611c19d90b8e776fb1559b");
  EXPECT_EQ(hash_ip_with_salt("not-an-address", kDefaultIPHashSalt), "");
  EXPECT_EQ(hash_ip_with_salt("", kDefaultIPHashSalt), "");
  EXPECT_NE(hash_ip_with_salt("203.0.113.5", "another-salt"), want);
}

TEST(HashIP, UsesTheDefaultSaltWithoutAConfiguredOne) {
  EXPECT_EQ(HashIP("203.0.113.5"), hash_ip_with_salt("203.0.113.5", kDefaultIPHashSalt));
  EXPECT_EQ(kDefaultIPHashSalt.size(), 12u);
}

TEST(HashIP, TakesTheSaltFromTheSettingWhenSet) {
  const auto dir = std::filesystem::temp_directory_path() / ("zb-pipe-salt-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "config.json").string();
  ASSERT_TRUE(util::write_file(path, R"({"collect":{"ip_hash_salt":"site-salt-42"}})", 0600));
  auto loaded = core::LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(HashIP("203.0.113.5"), hash_ip_with_salt("203.0.113.5", "site-salt-42"));
  EXPECT_NE(HashIP("203.0.113.5"), hash_ip_with_salt("203.0.113.5", kDefaultIPHashSalt));

  ASSERT_TRUE(core::UpdateAndSave([](core::Config& c) -> Result<void> {
    c.collect.ip_hash_salt.clear();
    return {};
  }));
  EXPECT_EQ(HashIP("203.0.113.5"), hash_ip_with_salt("203.0.113.5", kDefaultIPHashSalt));
  std::filesystem::remove_all(dir);
}

TEST(StripSensitiveQuery, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"https://a.example/p?Token=abc&page=2#top", "https://a.example/p?page=2#top"},
      {"https://a.example/p?z=1&a=2&z=0", "https://a.example/p?z=1&a=2&z=0"},  // untouched, order kept
      {"https://a.example/p?b=2&API_KEY=k&a=1&b=1", "https://a.example/p?a=1&b=2&b=1"},
      {"https://a.example/p?password=x", "https://a.example/p"},
      {"  https://a.example/  ", "https://a.example/"},
      {"   ", ""},
      {" http://[::1 ", "http://[::1"},  // does not parse: trimmed text unchanged
      {"https://a.example/?phone=1&mobile=2&idcard=3&ssn=4&credit_card=5&auth=6&q=ok",
       "https://a.example/?q=ok"},
      {"https://a.example/p?", "https://a.example/p?"},
      // A bad escape in the fragment, the user part or the path does not keep the query from
      // being cleaned; the fragment stays as written.
      {"https://a.example/p?token=t&q=1#100%", "https://a.example/p?q=1#100%"},
      {"https://a.example/p?q=1#sec%20two", "https://a.example/p?q=1#sec%20two"},
      {"https://us%zz@a.example/p?token=1&q=2", "https://a.example/p?q=2"},
      {"https://a.example/100%?token=1&q=2", "https://a.example/100%?q=2"},
      // User information is never kept.
      {"https://user:secret@a.example/p?x=1", "https://a.example/p?x=1"},
      // Pairs that hold ";" are kept; their sensitive parts are not.
      {"https://a.example/p?id=5;x=1", "https://a.example/p?id=5;x=1"},
      {"https://a.example/p?id=5;x=1&token=t", "https://a.example/p?id=5%3Bx%3D1"},
      {"https://a.example/p?id=5;token=t&q=1", "https://a.example/p?id=5&q=1"},
      // A sensitive key goes even when its value does not decode.
      {"https://a.example/p?token=%zz&q=1", "https://a.example/p?q=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripSensitiveQuery(c.in), c.want) << c.in;
}

TEST(StripSensitiveQuery, ReadsAndWritesAtMostTheReferrerColumn) {
  const std::string head = "https://a.example/p?q=1&token=secret&x=";
  const std::string got = StripSensitiveQuery(head + std::string(5000, 'v') + "&password=late");
  EXPECT_LE(got.size(), 1024u);
  EXPECT_EQ(got.substr(0, 27), "https://a.example/p?q=1&x=v");
  EXPECT_EQ(got.find("secret"), std::string::npos);
  // The cut keeps whole characters and whole escapes.
  std::string wide = "https://a.example/";
  for (int i = 0; i < 340; ++i) wide += "中";
  const std::string cut = StripSensitiveQuery(wide);
  EXPECT_EQ(cut, wide.substr(0, 1023));
  const std::string escaped =
      StripSensitiveQuery("https://a.example/?q=" + std::string(1100, '~') + "&token=t");
  EXPECT_EQ(escaped.size(), 1024u);
  // A rebuilt query grows ("/" becomes "%2F") and is cut back to whole escapes.
  std::string slashes, escapes;
  for (int i = 0; i < 400; ++i) slashes += "/";
  for (int i = 0; i < 333; ++i) escapes += "%2F";
  EXPECT_EQ(StripSensitiveQuery("https://a.example/p?token=t&q=a" + slashes),
            "https://a.example/p?q=a" + escapes);
}

// A referrer cut to its column before its pairs are read loses the pair whose key the cut broke:
// the front of a key ("to" of "topic") is another key. A pair whose value was cut keeps its front.
TEST(StripSensitiveQuery, LeavesOutAPairWhoseKeyTheCutBroke) {
  const std::string head = "https://a.example/search?q=shoes&x=";
  const std::string pad(1024 - head.size() - 3, 'v');
  EXPECT_EQ(StripSensitiveQuery(head + pad + "&topic=1"), head + pad);
  // Rebuilt after a sensitive pair went, the cut key would read "to=".
  const std::string tagged = "https://a.example/search?token=t&x=";
  const std::string tagged_pad(1024 - tagged.size() - 3, 'v');
  EXPECT_EQ(StripSensitiveQuery(tagged + tagged_pad + "&topic=1"),
            "https://a.example/search?x=" + tagged_pad);
  // The only pair: the "?" goes with it.
  const std::string path = "https://a.example/" + std::string(1024 - 22, 'p') + "?";
  EXPECT_EQ(StripSensitiveQuery(path + "topic=1"), path.substr(0, path.size() - 1));
}

TEST(StripSensitiveQueryFromPath, LeavesOutAPairWhoseKeyTheCutBroke) {
  const std::string head = "/p?a=1&x=";
  const std::string pad(512 - head.size() - 3, 'v');
  EXPECT_EQ(StripSensitiveQueryFromPath(head + pad + "&topic=1"), head + pad);
  EXPECT_EQ(clean_page_path(head + pad + "&utm_source=news"), head + pad);
}

TEST(StripSensitiveQueryFromPath, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/login?password=x", "/login"},
      {"/list?z=1&a=2", "/list?a=2&z=1"},
      {"/plain/path", "/plain/path"},  // already in its stored form: byte for byte
      {"/plain path", "/plain path"},
      {" /plain path ", "/plain path"},
      {"", ""},
      {"/p?token=t&q=1", "/p?q=1"},
      {"/p?pwd=1&PWD=2&Secret=3&k=v", "/p?k=v"},
      {"https://h.example/a?x=1#frag", "/a?x=1"},
      {"https://h.example/a", "/a"},
      {"/a#frag", "/a"},
      {"//cdn/a?x=1", "//cdn/a?x=1"},  // a path that starts with "//" is no host
      {"/p?x=a+b", "/p?x=a+b"},
      // One form with or without a query: text decoded, "/", "?", "#" and "%" kept escaped.
      {"/a%20b?x=1", "/a b?x=1"},
      {"/a%20b", "/a b"},
      {"/caf%c3%a9", "/café"},
      {"/caf%C3%A9?x=1", "/café?x=1"},
      {"/a%2fb", "/a%2Fb"},
      {"/a%2Fb?x=1", "/a%2Fb?x=1"},
      {"/a%3Fb%23c", "/a%3Fb%23c"},
      {"/100%25", "/100%25"},
      {"/100%", "/100%25"},
      {"/100%?x=1", "/100%25?x=1"},
      {"/%FF", "/%FF"},
      {"/\xff", "/%FF"},
      {"/a%00b", "/a%00b"},
      {"/a%20", "/a%20"},
      {"/a%20?x=1", "/a%20?x=1"},
      // Pairs that hold ";" are kept; their sensitive parts are not.
      {"/p?id=5;lang=en", "/p?id=5%3Blang%3Den"},
      {"/p?id=5;jsessionid=abc", "/p?id=5"},
      {"/p?x=1;token=t&y=2", "/p?x=1&y=2"},
      {"/p?token=t;x=1", "/p?x=1"},
      {"/p?token=%zz&q=1", "/p?q=1"},
      // A bad escape in the path no longer keeps the query as it came.
      {"/100%zz?token=t", "/100%25zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripSensitiveQueryFromPath(c.in), c.want) << c.in;
}

// Sensitive keys go in every form a key is written in: array and bracket forms, blanks, "+"
// and control characters around the name, escapes, "-" for "_", any letter case; the new keys;
// "code" only beside "state" (an OAuth callback). A pair whose value has a bad escape stays,
// the "%" escaped.
TEST(StripSensitiveQueryFromPath, SensitiveKeysInEveryForm) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/p?token[]=a&token[]=b&q=1", "/p?q=1"},
      {"/p?user[password]=x&user[name]=ann", "/p?user%5Bname%5D=ann"},
      {"/p?auth[0][token]=x&q=1", "/p?q=1"},
      {"/p?+token=x&q=1", "/p?q=1"},
      {"/p?%20token%20=x&q=1", "/p?q=1"},
      {"/p?token%00=x&q=1", "/p?q=1"},
      {"/p?%74oken=x&q=1", "/p?q=1"},
      {"/p?TOKEN=x&Api-Key=k&q=1", "/p?q=1"},
      {"/p?id_token=a&refresh_token=b&api-key=c&api_key=d&session_id=e&q=1", "/p?q=1"},
      {"/p?sig=a&signature=b&Signature=c&q=1", "/p?q=1"},
      {"/f.pdf?X-Amz-Algorithm=AWS4&X-Amz-Credential=c&X-Amz-Signature=s&X-Amz-Security-Token=t",
       "/f.pdf?X-Amz-Algorithm=AWS4"},
      {"/f?X-Goog-Signature=s&X-Goog-Credential=c&GoogleAccessId=g&a=1", "/f?a=1"},
      {"/f?OSSAccessKeyId=k&Expires=1&Signature=s&security-token=t", "/f?Expires=1"},
      {"/f?q-signature=s&x-cos-security-token=t&Key-Pair-Id=k&AWSAccessKeyId=a&b=2", "/f?b=2"},
      {"/p?email=ann%40example.com&q=1", "/p?q=1"},
      {"/oauth/cb?code=abc&state=xyz", "/oauth/cb?state=xyz"},
      {"/oauth/cb?state=xyz&CODE=abc&x=1", "/oauth/cb?state=xyz&x=1"},
      {"/promo?code=SUMMER", "/promo?code=SUMMER"},
      {"/p?code=1;state=2", "/p?state=2"},
      {"/search?q=100%", "/search?q=100%25"},
      {"/search?q=100%&token=t", "/search?q=100%25"},
      {"/p?a=%zz&b=%4", "/p?a=%25zz&b=%254"},
      {"/p?tokens=1&my_token=2&tokenx=3", "/p?my_token=2&tokens=1&tokenx=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripSensitiveQueryFromPath(c.in), c.want) << c.in;
  // Referrers lose the same pairs.
  EXPECT_EQ(StripSensitiveQuery("https://a.example/cb?code=abc&state=xyz"), "https://a.example/cb?state=xyz");
  EXPECT_EQ(StripSensitiveQuery("https://a.example/p?user[password]=x&q=100%"),
            "https://a.example/p?q=100%25");
  EXPECT_EQ(StripSensitiveQuery("https://a.example/p?+Token=x"), "https://a.example/p");
}

TEST(StripSensitiveQueryFromPath, OnePageOnePathWithOrWithoutAQuery) {
  const std::string pages[] = {
      "/", "/docs/intro", "/a%20b", "/caf%C3%A9", "/a%2Fb", "/100%", "/%E4%B8", "/x%0A", "/a%20", "//a//b",
  };
  for (const std::string& page : pages) {
    const std::string bare = StripSensitiveQueryFromPath(page);
    EXPECT_EQ(StripSensitiveQueryFromPath(page + "?b=2&a=1"), bare + "?a=1&b=2") << page;
    EXPECT_EQ(StripSensitiveQueryFromPath(page + "?token=t"), bare) << page;
    EXPECT_EQ(StripSensitiveQueryFromPath(bare), bare) << page;  // the stored form is stable
    EXPECT_EQ(URLTemplate(page + "?x=1"), URLTemplate(bare)) << page;
  }
}

TEST(StripSensitiveQueryFromPath, ReadsAndWritesAtMostThePathColumn) {
  const std::string got = StripSensitiveQueryFromPath("/p?token=secret&q=" + std::string(70000, 'v'));
  EXPECT_LE(got.size(), 512u);
  EXPECT_EQ(got.substr(0, 6), "/p?q=v");
  // Bytes that are no UTF-8 grow threefold as escapes and are cut back to whole escapes.
  const std::string bad = StripSensitiveQueryFromPath("/" + std::string(600, '\xff'));
  EXPECT_EQ(bad.size(), 511u);
  EXPECT_EQ(bad.substr(bad.size() - 3), "%FF");
}

// Campaign tags and ad-click ids are no part of a page's path; "ref" is one only beside a
// non-empty "utm_*" value.
TEST(CleanPagePath, DropsCampaignAndClickIdPairs) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/index.html?utm_source=news&utm_medium=email&utm_campaign=spring", "/index.html"},
      {"/index.html?utm_id=7&utm_source_platform=x&UTM_Term=a&utm-content=b", "/index.html"},
      {"/p?gclid=abc&fbclid=def&msclkid=g&dclid=h&yclid=i&mc_cid=j&mc_eid=k&_hsenc=l", "/p"},
      {"/p?GCLID=abc&id=5", "/p?id=5"},
      {"/contact.html?order=1&utm_source=x", "/contact.html?order=1"},
      {"/p?b=2&utm_campaign=c&a=1", "/p?a=1&b=2"},
      {"/p?utm_source=", "/p"},
      // "ref" beside a campaign value is part of the tag; alone, or beside empty tags, it stays.
      {"/p?ref=nav&utm_source=news", "/p"},
      {"/p?Ref=nav&utm_medium=mail&x=1", "/p?x=1"},
      {"/repo?ref=main", "/repo?ref=main"},
      {"/p?ref=producthunt&gclid=1", "/p?ref=producthunt"},
      {"/p?ref=nav&utm_source=", "/p?ref=nav"},
      {"/p?referrer=a&utm_source=b&gclid_x=c&xutm_a=d", "/p?gclid_x=c&referrer=a&xutm_a=d"},
      // Sensitive pairs still go, and so does a fragment.
      {"https://h.example/a?utm_source=x&token=t&q=1#top", "/a?q=1"},
      {"/plain/path", "/plain/path"},
      {"/p?x=1;utm_source=y", "/p?x=1%3Butm_source%3Dy"},  // one pair with ";" is one pair
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_page_path(c.in), c.want) << c.in;
  // The stored form is stable.
  for (const auto& c : cases) EXPECT_EQ(clean_page_path(c.want), c.want) << c.want;
}

// Campaign values that only the page address carries: each one the event left blank is the
// address's first non-blank value of that key (keys read as the path cleaner reads them).
TEST(FillCampaignFromPath, TakesWhatTheEventLeftBlank) {
  using Five = std::array<std::string, 5>;
  struct Case {
    std::string path;
    Five given;
    Five want;
  } cases[] = {
      {"/a?utm_source=news&utm_medium=email", {}, {"news", "email", "", "", ""}},
      {"/a?utm_source=news&utm_medium=email", {"partner"}, {"partner", "email", "", "", ""}},
      {"/a?utm_source=news", {" \t"}, {"news", "", "", "", ""}},
      {"/a?UTM_Source=news&utm-medium=e%20mail&utm_campaign=a+b", {}, {"news", "e mail", "a b", "", ""}},
      {"/a?utm_source=&utm_source=+&utm_source=second", {}, {"second", "", "", "", ""}},
      {"/a?utm_term=x&utm_term=y&utm_content=c", {}, {"", "", "", "x", "c"}},
      {"https://shop.example/a?utm_content=x#utm_term=y", {}, {"", "", "", "", "x"}},
      {"/a#top?utm_source=news", {}, {}},
      {"/a?utm_sourcex=news&xutm_source=y&utm_source", {}, {}},
      {"/a?utm_source=" + std::string(600, 'n'), {}, {std::string(512 - 14, 'n'), "", "", "", ""}},
      {"/a?x=" + std::string(600, 'v') + "&utm_source=late", {}, {}},  // past the path column
      {"", {}, {}},
  };
  for (auto& c : cases) {
    Five got = c.given;
    fill_campaign_from_path(c.path, {&got[0], &got[1], &got[2], &got[3], &got[4]});
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST(ClickText, SecretDetectionTable) {
  struct Case {
    std::string text;
    bool secret;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"Buy now", false},
      {"Bearer abc.def-123", true},
      {"bearer    xyz", true},
      {"sk_live_12345678", true},
      {"sk_short1", false},  // too short after the prefix
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_part", true},
      {"id 0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcde", false},  // 31 hex digits
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZn", true},
      {"订单 12345", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeSecretClickText(c.text), c.secret) << c.text;
}

TEST(ClickText, LabelTable) {
  const std::string ph(kHiddenClickText);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  \t", ""},
      {"  Buy now  ", "Buy now"},
      {"Bearer abcdef123456", ph},
      {"Order code 0123456789abcdef0123456789abcdef01234567 confirm", "Order code " + ph + " confirm"},
      {"abcd sk_live_12345678", ph},              // four characters beside a secret
      {"hello sk_live_12345678", "hello " + ph},  // five characters stay
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc", ph},
      {"Token: Bearer abc.def", "Token: " + ph},  // six characters of plain text stay
      {"key: sk_live_12345678", ph},              // "key:" alone is too little to show
      {"你好世界", "你好世界"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeClickLabel(c.text), c.want) << c.text;
}

TEST(ClickText, LabelIsCutTo80BytesOnACharacterBoundary) {
  std::string words;
  for (int i = 0; i < 10; ++i) words += "hello world ";
  EXPECT_EQ(SanitizeClickLabel(words), words.substr(0, 80));
  std::string han;
  for (int i = 0; i < 30; ++i) han += "中";
  EXPECT_EQ(SanitizeClickLabel(han), han.substr(0, 78));
  // A secret past byte 80 is not seen at all.
  std::string tail;
  for (int i = 0; i < 16; ++i) tail += "word ";
  tail += "sk_live_12345678";
  EXPECT_EQ(SanitizeClickLabel(tail), tail.substr(0, 79));  // cut at 80, the last blank trimmed
}

TEST(ClickSelector, DropTable) {
  struct Case {
    std::string selector;
    bool drop;
  } cases[] = {
      {"input[name=pwd]", true},
      {"form > INPUT#Captcha", true},
      {"textarea#api-key", true},
      {"input.one-time-code", true},
      {"button.password-reset", false},  // neither input nor textarea
      {"input.search", false},
      {"div.token", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldDropClickBySelector(c.selector), c.drop) << c.selector;
}

TEST(ElementBox, SanitizeTable) {
  struct Case {
    int64_t x, y, w, h;
    std::optional<ElementRect> want;
  } cases[] = {
      {10, 20, 0, 50, std::nullopt},                 // w below 1
      {10, 20, 50, -2, std::nullopt},                // h below 1
      {10, 20, 7, 3, ElementRect{10, 20, 7, 3, 0}},  // a button on a page many screens long
      {10, 20, 50, 1001, std::nullopt},              // h above 1000
      {-5, -1, 100, 100, ElementRect{0, 0, 100, 100, 0}},
      {995, 0, 10, 10, ElementRect{995, 0, 5, 10, 0}},  // w cut to the page
      {990, 0, 50, 10, ElementRect{990, 0, 10, 10, 0}},
      {0, 1000, 10, 10, std::nullopt},  // y on the edge
      {0, 600, 8, 500, ElementRect{0, 600, 8, 400, 0}},
      {0, 0, 1000, 1000, ElementRect{0, 0, 1000, 1000, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeElementRect(c.x, c.y, c.w, c.h), c.want)
        << c.x << "," << c.y << "," << c.w << "," << c.h;
  }
}

TEST(ElementBox, NormalizeChecksTheViewportAndGridUse) {
  EXPECT_FALSE(NormalizeElementRect(10, 10, 100, 100, 0).has_value());
  EXPECT_FALSE(NormalizeElementRect(10, 10, 100, 100, 10001).has_value());
  EXPECT_FALSE(NormalizeElementRect(10, 10, 0, 100, 1200).has_value());

  // A phone's box is kept too, marked as a narrow window's.
  const auto narrow = NormalizeElementRect(10, 10, 100, 4, 800);
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(narrow->ViewportW, 800);
  EXPECT_TRUE(narrow->UsableForGrid());
  EXPECT_FALSE(narrow->FromWideViewport());

  const auto wide = NormalizeElementRect(10, 10, 100, 100, 1024);
  ASSERT_TRUE(wide.has_value());
  EXPECT_TRUE(wide->UsableForGrid());
  EXPECT_TRUE(wide->FromWideViewport());
  EXPECT_EQ(*NormalizeElementRect(-3, 10, 100, 100, 10000), (ElementRect{0, 10, 100, 100, 10000}));
}

TEST(ElementBox, RectPctTable) {
  const std::pair<int64_t, const char*> cases[] = {
      {-3, "0"},     {0, "0"},      {5, "0.5"},    {120, "12"},
      {123, "12.3"}, {999, "99.9"}, {1000, "100"}, {1500, "100"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(RectPct(v), want) << v;
}

}  // namespace
}  // namespace zb::pipeline
