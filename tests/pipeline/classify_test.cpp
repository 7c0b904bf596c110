/*
 * Checks the traffic classifier through its public functions: DetectChannel turns a referrer, UTM
 * values and a user agent into a channel with search engine, keyword and bot flag;
 * extractSearchKeyword reads the keyword from a parsed URL; ParseUA names device, OS and browser;
 * URLTemplate folds a path into a template; SelectorHash hashes a selector. The channel rules run
 * as one parameterized suite whose cases carry their own names, so a failing instance names the
 * rule it broke. The tests share only one agent string, used wherever a case must not be taken for
 * a bot.
 */
#include "pipeline/classify.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::pipeline {
namespace {

// A desktop browser agent with no bot marker in it, so cases that use it reach the campaign and
// referrer rules; the ParseUA table expects it to read as desktop, Windows and Chrome.
constexpr const char* kChromeWin =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

// One row of the channel table: the three inputs DetectChannel takes and the four outputs it must
// give. The name becomes the instance's suffix through the generator at the end of the
// instantiation, so each name must be unique and made of letters, digits and underscores.
struct ChannelCase {
  const char* name;
  std::string referrer;
  UTMValues utm;
  std::string ua;
  std::string channel;
  std::string engine;
  std::string keyword;
  bool bot;
};

// Holds no state; each ChannelCase becomes its own test instance.
class DetectChannelTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DetectChannelTest, Classifies) {
  const ChannelCase& c = GetParam();
  // All four outputs are compared on every case, so a social or referral case also pins engine and
  // keyword to empty, and every non-bot case pins is_bot to false.
  const ChannelInfo got = DetectChannel(c.referrer, c.utm, c.ua);
  EXPECT_EQ(got.channel, c.channel);
  EXPECT_EQ(got.search_engine, c.engine);
  EXPECT_EQ(got.search_keyword, c.keyword);
  EXPECT_EQ(got.is_bot, c.bot);
}

// The rules are checked by precedence: the first case shows a bot agent overriding both a utm
// value and a search referrer, and utm_medium_set shows a campaign overriding a search referrer,
// so moving a rule ahead of another breaks these rows.
INSTANTIATE_TEST_SUITE_P(
    Rules, DetectChannelTest,
    ::testing::Values(
        // Bots win over everything, whatever the letter case, also inside a word.
        ChannelCase{"crawler_beats_campaign_and_search",
                    "https://www.google.com/search?q=shoes",
                    {.utm_source = "news"},
                    "Mozilla/5.0 (compatible; GoogleBot/2.1)",
                    "bot",
                    "",
                    "",
                    true},
        ChannelCase{"bot_inside_word", "", {}, "Mozilla/5.0 Abbott-Reader", "bot", "", "", true},
        ChannelCase{"spider", "", {}, "Sogou web spider/4.0", "bot", "", "", true},
        ChannelCase{"preview_agent", "", {}, "facebookexternalhit/1.1", "bot", "", "", true},
        // Campaign: any non-blank utm value; blanks alone do not count.
        ChannelCase{"utm_medium_set",
                    "https://www.google.com/?q=x",
                    {.utm_medium = "email"},
                    kChromeWin,
                    "campaign",
                    "",
                    "",
                    false},
        ChannelCase{"utm_content_only", "", {.utm_content = "banner"}, kChromeWin, "campaign", "", "", false},
        ChannelCase{
            "blank_utm_is_not_campaign",
            "",
            {.utm_source = "  ", .utm_medium = "\t", .utm_campaign = " ", .utm_term = "", .utm_content = " "},
            kChromeWin,
            "direct",
            "",
            "",
            false},
        // Direct: empty, unparsable, or without a host.
        ChannelCase{"empty_referrer", "   ", {}, kChromeWin, "direct", "", "", false},
        ChannelCase{"no_scheme", "www.example.com/page", {}, kChromeWin, "direct", "", "", false},
        ChannelCase{"unparsable", "http://[::1", {}, kChromeWin, "direct", "", "", false},
        // AI assistants, by domain or subdomain; Gemini is not search although it is under google.
        ChannelCase{"gemini", "https://gemini.google.com/app", {}, kChromeWin, "ai_assistant", "", "", false},
        ChannelCase{"chatgpt", "https://chatgpt.com/c/123", {}, kChromeWin, "ai_assistant", "", "", false},
        ChannelCase{"chatgpt_old", "https://chat.openai.com/", {}, kChromeWin, "ai_assistant", "", "", false},
        ChannelCase{"claude", "https://claude.ai/chat/abc", {}, kChromeWin, "ai_assistant", "", "", false},
        ChannelCase{"perplexity_sub",
                    "https://www.perplexity.ai/search",
                    {},
                    kChromeWin,
                    "ai_assistant",
                    "",
                    "",
                    false},
        ChannelCase{
            "copilot", "https://copilot.microsoft.com/", {}, kChromeWin, "ai_assistant", "", "", false},
        // Organic search with keywords.
        ChannelCase{"google_q",
                    "https://www.google.com/search?q=red+shoes&hl=en",
                    {},
                    kChromeWin,
                    "organic_search",
                    "google",
                    "red shoes",
                    false},
        ChannelCase{"google_without_q",
                    "https://www.google.com/",
                    {},
                    kChromeWin,
                    "organic_search",
                    "google",
                    "(not provided)",
                    false},
        ChannelCase{"google_empty_q",
                    "https://www.google.co.uk/search?q=%20",
                    {},
                    kChromeWin,
                    "organic_search",
                    "google",
                    "(not provided)",
                    false},
        ChannelCase{"google_non_search_subdomain",
                    "https://mail.google.com/mail/u/0",
                    {},
                    kChromeWin,
                    "organic_search",
                    "google",
                    "(not provided)",
                    false},
        ChannelCase{"host_case_and_port",
                    "https://WWW.Google.COM:443/search?q=Mixed",
                    {},
                    kChromeWin,
                    "organic_search",
                    "google",
                    "Mixed",
                    false},
        ChannelCase{"baidu_wd",
                    "https://www.baidu.com/s?wd=%E5%A4%A9%E6%B0%94",
                    {},
                    kChromeWin,
                    "organic_search",
                    "baidu",
                    "天气",
                    false},
        ChannelCase{"empty_q_falls_to_next_key",
                    "https://www.bing.com/search?q=&query=kw",
                    {},
                    kChromeWin,
                    "organic_search",
                    "bing",
                    "kw",
                    false},
        ChannelCase{"yahoo_p",
                    "https://search.yahoo.com/search?p=news",
                    {},
                    kChromeWin,
                    "organic_search",
                    "yahoo",
                    "news",
                    false},
        ChannelCase{"yandex_text",
                    "https://yandex.ru/search/?text=weather",
                    {},
                    kChromeWin,
                    "organic_search",
                    "yandex",
                    "weather",
                    false},
        ChannelCase{
            "so_domain", "https://www.so.com/s?q=x", {}, kChromeWin, "organic_search", "so", "x", false},
        ChannelCase{"duckduckgo",
                    "https://duckduckgo.com/",
                    {},
                    kChromeWin,
                    "organic_search",
                    "duckduckgo",
                    "(not provided)",
                    false},
        ChannelCase{"sogou",
                    "https://www.sogou.com/web?query=abc",
                    {},
                    kChromeWin,
                    "organic_search",
                    "sogou",
                    "abc",
                    false},
        // Social by domain or subdomain; a look-alike without the dot is a referral.
        ChannelCase{"reddit_sub", "https://old.reddit.com/r/cpp", {}, kChromeWin, "social", "", "", false},
        ChannelCase{"reddit_lookalike", "https://notreddit.com/", {}, kChromeWin, "referral", "", "", false},
        ChannelCase{"t_co", "https://t.co/abc", {}, kChromeWin, "social", "", "", false},
        ChannelCase{"x_com", "https://x.com/someone", {}, kChromeWin, "social", "", "", false},
        ChannelCase{"zhihu", "https://www.zhihu.com/question/1", {}, kChromeWin, "social", "", "", false},
        ChannelCase{"linkedin_sub", "https://lnkd.linkedin.com/", {}, kChromeWin, "social", "", "", false},
        // Everything else, the tracked site itself included.
        ChannelCase{
            "referral", "https://blog.example.org/post?id=1", {}, kChromeWin, "referral", "", "", false},
        ChannelCase{"ipv6_host", "http://[2001:db8::1]:8080/x", {}, kChromeWin, "referral", "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Fifty escaped three-byte characters decode to 150 bytes; the limit is 128, and the 43rd
// character would take bytes 127 to 129, so the keyword stops after 42 characters, 126 bytes,
// instead of splitting one.
TEST(ExtractSearchKeyword, CutsToWholeCharactersWithin128Bytes) {
  std::string q;
  for (int i = 0; i < 50; ++i) q += "%E4%B8%AD";  // 50 x U+4E2D, 150 bytes decoded
  // url_parse must accept this URL; the ASSERT stops the test before the optional is dereferenced
  // if it does not.
  const auto u = util::url_parse("https://www.google.com/search?q=" + q);
  ASSERT_TRUE(u.has_value());
  const std::string kw = extractSearchKeyword(*u);
  EXPECT_EQ(kw.size(), 126u);  // 42 whole characters
  // The first three bytes form one whole character, so the cut kept the start of the value and the
  // value was decoded, not left as escapes.
  EXPECT_EQ(kw.substr(0, 3), "中");
}

// Keys are tried in a fixed order, not in the URL's order: q wins over word and p over text. Only
// the first value of a key counts, and when it is blank after trimming the search moves to the
// next key rather than to the key's second value; a pair that fails to decode is skipped the same
// way.
TEST(ExtractSearchKeyword, KeysInOrderFirstValueTrimmed) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://s.example/?word=second&q=first", "first"},
      {"https://s.example/?q=%20%20&q=ignored&wd=%20baidu%20", "baidu"},
      {"https://s.example/?text=t&p=p", "p"},
      {"https://s.example/?other=1", "(not provided)"},
      {"https://s.example/?q=%zz&keyword=ok", "ok"},  // an undecodable pair is dropped
  };
  for (const auto& c : cases) {
    const auto u = util::url_parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(extractSearchKeyword(*u), c.want) << c.url;
  }
}

// The empty agent and a command-line agent both fall back to desktop with unknown OS and browser.
// Several agents carry words of another row: the Edge agent also names Chrome and Safari, the iPad
// agent says Mobile yet is a tablet, the Android Firefox agent is a tablet by its Tablet token,
// and the Trident agent has no MSIE yet reads as IE.
TEST(ParseUA, DeviceOSBrowserTable) {
  struct Case {
    const char* ua;
    const char* device;
    const char* os;
    const char* browser;
  } cases[] = {
      {"", "desktop", "unknown", "unknown"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
       "Mobile/15E148 Safari/604.1",
       "tablet", "iOS", "Safari"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile "
       "Safari/537.36",
       "mobile", "Android", "Chrome"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.1 Mobile/15E148 Safari/604.1",
       "mobile", "iOS", "Safari"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
       "Safari/537.36 Edg/120.0",
       "desktop", "Windows", "Edge"},
      {kChromeWin, "desktop", "Windows", "Chrome"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "desktop", "Linux",
       "Firefox"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
       "Safari/605.1.15",
       "desktop", "macOS", "Safari"},
      {"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko", "desktop", "Windows", "IE"},
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.0)", "desktop", "Windows", "IE"},
      {"Mozilla/5.0 (Android 13; Tablet; rv:121.0) Gecko/121.0 Firefox/121.0", "tablet", "Android",
       "Firefox"},
      {"curl/8.4.0", "desktop", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    const UAInfo got = ParseUA(c.ua);
    EXPECT_EQ(got.device, c.device) << c.ua;
    EXPECT_EQ(got.os, c.os) << c.ua;
    EXPECT_EQ(got.browser, c.browser) << c.ua;
  }
}

// Query and fragment are dropped, blanks around the path trimmed and a leading slash added, and an
// empty result becomes "/". A segment of two or more digits, of sixteen or more hex digits, or a
// dashed UUID becomes {id}; a single digit, fifteen hex digits or a segment mixing digits with
// other letters stays, and empty segments between slashes are kept.
TEST(URLTemplate, Table) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/product/12345?color=red", "/product/{id}"},
      {"a/b/7", "/a/b/7"},
      {"", "/"},
      {"   ", "/"},
      {"?q=1", "/"},
      {"#top", "/"},
      {" /docs/intro#part ", "/docs/intro"},
      {"/u/550E8400-E29B-41D4-A716-446655440000/edit", "/u/{id}/edit"},
      {"/blob/0123456789abcdef", "/blob/{id}"},
      {"/blob/0123456789ABCDE", "/blob/0123456789ABCDE"},  // 15 hex digits stay
      {"/x/12/", "/x/{id}/"},
      {"/x/1", "/x/1"},
      {"//a//22", "//a//{id}"},
      {"/page-12/12a", "/page-12/12a"},
      {"/2024/01/slug", "/{id}/{id}/slug"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLTemplate(c.path), c.want) << c.path;
}

// The slash and 497 letters fill 498 bytes; the next character's three bytes would end at byte
// 501, past the 500-byte limit, so it is left out whole, while a path of one-byte characters is
// cut at exactly 500.
TEST(URLTemplate, CutTo500BytesOnACharacterBoundary) {
  std::string path = "/" + std::string(497, 'a') + "中文";  // "中" straddles byte 500
  const std::string got = URLTemplate(path);
  EXPECT_EQ(got, "/" + std::string(497, 'a'));
  EXPECT_EQ(URLTemplate("/" + std::string(700, 'z')).size(), 500u);
}

// A blank selector hashes like the word unknown. Only the first 200 bytes count: two selectors
// that share 200 bytes and differ after them hash alike, while a difference in the 200th byte
// itself still shows.
TEST(SelectorHash, TrimsDefaultsAndCutsAt200Bytes) {
  EXPECT_EQ(SelectorHash(""), "50d8b4a941c26b89482c94ab324b5a274f9ced66");  // SHA-1 of "unknown"
  EXPECT_EQ(SelectorHash("   "), SelectorHash("unknown"));
  EXPECT_EQ(SelectorHash("  #btn\n"), "d49db581676160a9d71097acffd5b7ea022813b5");
  const std::string base(200, 'x');
  EXPECT_EQ(SelectorHash(base + " > a"), SelectorHash(base + " > b"));
  EXPECT_NE(SelectorHash(std::string(199, 'x') + "a"), SelectorHash(std::string(199, 'x') + "b"));
}

}  // namespace
}  // namespace zb::pipeline
