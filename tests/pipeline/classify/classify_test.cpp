#include "pipeline/classify/classify.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pipeline/classify/channel_tables.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {
namespace {

// The rows of a table under tests/pipeline/classify/data: lines split at tabs, blank lines and "#"
// comments left out. A missing file fails the test.
std::vector<std::vector<std::string>> data_rows(const std::string& name, size_t columns) {
  const std::string path = std::string(ZB_SOURCE_DIR) + "/tests/pipeline/classify/data/" + name;
  auto text = util::read_file(path);
  EXPECT_TRUE(text) << path;
  std::vector<std::vector<std::string>> rows;
  if (!text) return rows;
  for (const std::string& line : util::split(*text, "\n")) {
    if (line.empty() || line.starts_with("#")) continue;
    auto cells = util::split(line, "\t");
    EXPECT_EQ(cells.size(), columns) << name << ": " << line;
    if (cells.size() == columns) rows.push_back(std::move(cells));
  }
  EXPECT_FALSE(rows.empty()) << path;
  return rows;
}

std::string dash_empty(const std::string& cell) {
  return cell == "-" ? "" : cell;
}

constexpr const char* kChromeWin =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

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

void PrintTo(const ChannelCase& c, std::ostream* os) {
  *os << c.name;
}

class DetectChannelTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DetectChannelTest, Classifies) {
  const ChannelCase& c = GetParam();
  const ChannelInfo got = DetectChannel(c.referrer, c.utm, c.ua);
  EXPECT_EQ(got.channel, c.channel);
  EXPECT_EQ(got.search_engine, c.engine);
  EXPECT_EQ(got.search_keyword, c.keyword);
  EXPECT_EQ(got.is_bot, c.bot);
}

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
        // Letters of the word inside another name do not make a crawler.
        ChannelCase{"bot_inside_word",
                    "",
                    {},
                    "Mozilla/5.0 (Windows NT 10.0) Abbott-Reader",
                    "direct",
                    "",
                    "",
                    false},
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
                    "https://images.google.de/imghp",
                    {},
                    kChromeWin,
                    "organic_search",
                    "google",
                    "(not provided)",
                    false},
        ChannelCase{"google_mail_is_no_search",
                    "https://mail.google.com/mail/u/0",
                    {},
                    kChromeWin,
                    "referral",
                    "",
                    "",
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

TEST(ExtractSearchKeyword, CutsToWholeCharactersWithin128Bytes) {
  std::string q;
  for (int i = 0; i < 50; ++i) q += "%E4%B8%AD";  // 50 x U+4E2D, 150 bytes decoded
  const auto u = util::url_parse("https://www.google.com/search?q=" + q);
  ASSERT_TRUE(u.has_value());
  const std::string kw = extractSearchKeyword(*u);
  EXPECT_EQ(kw.size(), 126u);  // 42 whole characters
  EXPECT_EQ(kw.substr(0, 3), "中");
}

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

TEST(ParseUA, EmptyAgent) {
  const UAInfo got = ParseUA("");
  EXPECT_EQ(got.device, "desktop");
  EXPECT_EQ(got.os, "unknown");
  EXPECT_EQ(got.browser, "unknown");
  EXPECT_EQ(ParseUA("curl/8.4.0").browser, "unknown");
}

TEST(ParseUA, RealBrowsersOfPeople) {
  for (const auto& row : data_rows("people_agents.tsv", 4)) {
    const std::string& ua = row[3];
    const UAInfo got = ParseUA(ua);
    EXPECT_EQ(got.device, row[0]) << ua;
    EXPECT_EQ(got.os, row[1]) << ua;
    EXPECT_EQ(got.browser, row[2]) << ua;
    const ChannelInfo channel = DetectChannel("", {}, ua);
    EXPECT_FALSE(channel.is_bot) << ua;
    EXPECT_EQ(channel.channel, "direct") << ua;
  }
}

TEST(DetectChannel, RealBotsAreFlaggedInAnyLetterCase) {
  const std::string search = "https://www.google.com/search?q=shoes";
  for (const auto& row : data_rows("bot_agents.txt", 1)) {
    for (const std::string& ua : {row[0], util::to_upper(row[0])}) {
      const ChannelInfo got = DetectChannel(search, {.utm_source = "news"}, ua);
      EXPECT_TRUE(got.is_bot) << ua;
      EXPECT_EQ(got.channel, "bot") << ua;
      EXPECT_EQ(got.search_engine, "") << ua;
    }
  }
}

TEST(DetectChannel, RealReferrers) {
  for (const auto& row : data_rows("referrers.tsv", 4)) {
    const std::string& ref = row[3];
    const ChannelInfo got = DetectChannel(ref, {}, kChromeWin);
    EXPECT_EQ(got.channel, row[0]) << ref;
    EXPECT_EQ(got.search_engine, dash_empty(row[1])) << ref;
    EXPECT_EQ(got.search_keyword, dash_empty(row[2])) << ref;
    EXPECT_FALSE(got.is_bot) << ref;
  }
}

TEST(DetectChannel, ReadsOnlyTheReferrerColumnsWorth) {
  // The host and the query inside the first 1024 bytes decide; what lies past them is not read.
  const std::string pad(2000, 'a');
  EXPECT_EQ(DetectChannel("https://www.google.com/search?q=kw&x=" + pad, {}, kChromeWin).search_keyword,
            "kw");
  EXPECT_EQ(DetectChannel("https://www.google.com/search?x=" + pad + "&q=kw", {}, kChromeWin).search_keyword,
            "(not provided)");
  // A keyword that the 1024 bytes cut inside a character written as escapes keeps the whole
  // characters before it, wherever the cut falls; one of no whole character is none.
  std::string zhong;
  for (int i = 0; i < 10; ++i) zhong += "%E4%B8%AD";  // U+4E2D
  for (size_t part = 0; part < 9; ++part) {
    // The cut leaves three whole characters of the keyword and part bytes of the fourth's escapes.
    const std::string head =
        "https://www.google.com/search?hl=" + std::string(1024 - 27 - part - 36, 'e') + "&q=";
    EXPECT_EQ(DetectChannel(head + zhong, {}, kChromeWin).search_keyword, "中中中") << part;
  }
  const std::string head = "https://www.google.com/search?hl=" + std::string(1024 - 6 - 36, 'e') + "&q=";
  ASSERT_EQ(head.size(), 1024u - 6);
  EXPECT_EQ(DetectChannel(head + "%E4%B8%AD", {}, kChromeWin).search_keyword, "(not provided)");
}

// A keyword that is no UTF-8 text (an engine's page in another character set) is not provided:
// no stored keyword holds a character that was never typed.
TEST(ExtractSearchKeyword, OnlyTextIsAKeyword) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://www.baidu.com/s?ie=gbk&wd=%C4%E3%BA%C3", "(not provided)"},
      {"https://www.baidu.com/s?wd=%C4%E3%BA%C3&word=%E4%BD%A0%E5%A5%BD", "你好"},
      {"https://www.google.com/search?q=%E4%B8", "(not provided)"},
      {"https://www.google.com/search?q=caf%C3%A9", "café"},
  };
  for (const auto& c : cases) {
    const auto u = util::url_parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(extractSearchKeyword(*u), c.want) << c.url;
  }
}

// Moving between pages of the site is no referral: a referrer on one of the site's hosts, on
// its "www." or on another subdomain of one, counts as direct. Campaign values still win; hosts
// that merely end in the same letters, or a public suffix given as a host, do not count.
TEST(DetectChannel, OwnSiteHostsAreNoReferral) {
  const std::vector<std::string> entries = {
      "shop.example", " WWW.Brand.Example:8443 ", "com", "github.io", "me.github.io", ""};
  const std::vector<std::string> own = own_site_hosts(entries);
  EXPECT_EQ(own, (std::vector<std::string>{"shop.example", "brand.example", "me.github.io"}));
  struct Case {
    std::string referrer;
    UTMValues utm;
    std::string channel;
  } cases[] = {
      {"https://shop.example/cart", {}, "direct"},
      {"https://www.shop.example/", {}, "direct"},
      {"https://blog.shop.example/post/1", {}, "direct"},
      {"http://SHOP.example:8080/x", {}, "direct"},
      {"https://brand.example/", {}, "direct"},
      {"https://www.brand.example/", {}, "direct"},
      {"https://me.github.io/page", {}, "direct"},
      {"https://you.github.io/page", {}, "referral"},
      {"https://myshop.example/", {}, "referral"},
      {"https://shop.example.evil.test/", {}, "referral"},
      {"https://news.example.com/", {}, "referral"},
      {"https://www.shop.example/", {.utm_source = "newsletter"}, "campaign"},
      {"https://www.google.com/search?q=x", {}, "organic_search"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_channel(c.referrer, c.utm, false, own).channel, c.channel) << c.referrer;
  }
  // Without the site's hosts the same referrers are referrals, as DetectChannel sees them.
  EXPECT_EQ(detect_channel("https://www.shop.example/", {}, false, {}).channel, "referral");
  EXPECT_EQ(DetectChannel("https://www.shop.example/", {}, kChromeWin).channel, "referral");
  EXPECT_EQ(detect_channel("https://www.shop.example/", {}, true, own).channel, "bot");
}

// Every entry of the channel tables reads as its channel: no table hides another's entry (an
// assistant under a search company's domain, a social network named like an engine).
TEST(DetectChannel, EveryTableEntryReadsAsItsChannel) {
  auto url_of = [](std::string_view key) {
    // A key without a dot is a registrable domain's name under any suffix.
    return "https://" + std::string(key) + (key.find('.') == std::string_view::npos ? ".co.uk" : "") + "/";
  };
  for (std::string_view host : aiAssistantHosts()) {
    EXPECT_EQ(DetectChannel(url_of(host), {}, kChromeWin).channel, "ai_assistant") << host;
  }
  for (const HostPath& e : ai_assistant_paths()) {
    const std::string site = url_of(e.host);
    EXPECT_EQ(DetectChannel(site + std::string(e.path.substr(1)) + "/x", {}, kChromeWin).channel,
              "ai_assistant")
        << e.host;
    EXPECT_NE(DetectChannel(site, {}, kChromeWin).channel, "ai_assistant") << e.host;
  }
  for (std::string_view host : socialHosts()) {
    EXPECT_EQ(DetectChannel(url_of(host), {}, kChromeWin).channel, "social") << host;
  }
  for (const SearchEngine& e : searchEngineKeys()) {
    const ChannelInfo got = DetectChannel(url_of(e.key) + "search?q=kw", {}, kChromeWin);
    EXPECT_EQ(got.channel, "organic_search") << e.key;
    EXPECT_EQ(got.search_engine, e.engine) << e.key;
  }
  for (const AppReferrer& app : app_referrer_hosts()) {
    const std::string app_ref = "android-app://" + std::string(app.package) + "/";
    EXPECT_EQ(DetectChannel(app_ref, {}, kChromeWin).channel,
              DetectChannel("https://" + std::string(app.host) + "/", {}, kChromeWin).channel)
        << app.package;
  }
}

// A user agent is read to its 1,024th byte, for the bot check and the device, system and browser
// alike: what an app's long agent says past 512 bytes counts. A longer agent is software's
// (below); of it only the first 1,024 bytes are read.
TEST(UserAgent, ReadTo1024Bytes) {
  const std::string chrome = kChromeWin;
  EXPECT_TRUE(is_bot_agent(chrome + " Googlebot/2.1"));
  EXPECT_TRUE(is_bot_agent(chrome + std::string(512 - chrome.size(), ' ') + " Googlebot/2.1"));
  EXPECT_TRUE(is_bot_agent(chrome + std::string(900 - chrome.size(), 'x') + " Googlebot/2.1"));
  const std::string app =
      "app;android;" + std::string(600, 'x') +
      ";Mozilla/5.0 (Linux; Android 13; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
      "Chrome/116.0.0.0 Mobile Safari/537.36";
  ASSERT_LT(app.size(), kUserAgentMaxBytes);
  EXPECT_EQ(ParseUA(app).device, "mobile");
  EXPECT_EQ(ParseUA(app).browser, "Chrome");
  EXPECT_FALSE(is_bot_agent(app));
  const std::string huge = chrome + std::string(1 << 20, 'x') + " Googlebot/2.1 iPad";
  EXPECT_TRUE(is_bot_agent(huge));
  EXPECT_EQ(ParseUA(huge).device, "desktop");
  EXPECT_EQ(classify_agent(huge).ua.browser, "Chrome");
  // An empty agent says nothing either way: it is no bot.
  EXPECT_FALSE(is_bot_agent(""));
  EXPECT_FALSE(is_bot_agent("   "));
}

// What is kept of an agent to classify it later (the intake keeps it with the batch) classifies
// as the whole agent does: agents to 1,024 bytes whole; of a longer one whole characters past
// that length, so it is still software's.
TEST(UserAgent, TheKeptAgentClassifiesAsTheWholeDoes) {
  const std::string chrome = kChromeWin;
  const std::string app = "app;android;" + std::string(600, 'x') + ";" + chrome;
  std::vector<std::string> agents = {
      chrome,
      app,
      chrome + std::string(kUserAgentMaxBytes - chrome.size(), ' '),
      chrome + std::string(kUserAgentMaxBytes + 1 - chrome.size(), ' '),
      chrome + std::string(1 << 16, 'x'),
  };
  // Characters of one to four bytes across the length.
  for (const std::string wide : {"é", "中", "😀"}) {
    for (size_t lead = 1018; lead <= 1024; ++lead)
      agents.push_back(chrome + std::string(lead - chrome.size(), ' ') + wide + wide);
  }
  for (const std::string& ua : agents) {
    const std::string_view kept = cut_user_agent(ua);
    EXPECT_TRUE(ua.starts_with(kept)) << ua.size();
    EXPECT_LE(kept.size(), kUserAgentMaxBytes + 4) << ua.size();
    EXPECT_TRUE(util::utf8_valid(kept)) << ua.size();
    if (ua.size() <= kUserAgentMaxBytes) EXPECT_EQ(kept, ua);
    if (ua.size() > kUserAgentMaxBytes) EXPECT_GT(kept.size(), kUserAgentMaxBytes) << ua.size();
    const AgentInfo whole = classify_agent(ua), cut = classify_agent(kept);
    EXPECT_EQ(cut.is_bot, whole.is_bot) << ua.size();
    EXPECT_EQ(cut.ua.device + cut.ua.os + cut.ua.browser, whole.ua.device + whole.ua.os + whole.ua.browser)
        << ua.size();
  }
  EXPECT_EQ(cut_user_agent(app), app);
  EXPECT_TRUE(classify_agent(cut_user_agent(chrome + std::string(1 << 16, 'x'))).is_bot);
}

// An agent that is no text, or far longer than any browser's, is made by software, whatever it
// says. Up to that length a browser's agent with room to spare is a person's.
TEST(UserAgent, NoTextAndOverlongAgentsAreSoftware) {
  const std::string chrome = kChromeWin;
  std::string mozillas, dots;
  while (mozillas.size() < (1u << 20)) mozillas += "Mozilla/5.0 ";
  while (dots.size() < 4000) dots += "a.";
  struct Case {
    const char* name;
    std::string ua;
    bool bot;
  } cases[] = {
      {"a_megabyte_of_mozilla", mozillas, true},
      {"dots", "Mozilla/5.0 (X11; Linux x86_64) " + dots, true},
      {"one_byte_too_long", chrome + std::string(kUserAgentSoftwareBytes + 1 - chrome.size(), ' '), true},
      {"as_long_as_allowed", chrome + std::string(kUserAgentSoftwareBytes - chrome.size(), ' '), false},
      {"not_utf8", chrome + " \xff\xfe", true},
      {"a_cut_character", chrome + " \xe4\xb8", true},
      {"a_control_character", chrome + " \x01", true},
      {"delete", chrome + "\x7f", true},
      {"a_tab", chrome + "\tExtra/1.0", false},
      {"utf8_text", chrome + " 浏览器/1.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_bot_agent(c.ua), c.bot) << c.name;
    EXPECT_EQ(classify_agent(c.ua).is_bot, c.bot) << c.name;
    EXPECT_EQ(DetectChannel("", {}, c.ua).channel, c.bot ? "bot" : "direct") << c.name;
  }
}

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
      // The path in its stored form first: escapes of text decoded, of "/" kept.
      {"/p/%31%32", "/p/{id}"},
      {"/caf%C3%A9/12?x=1", "/café/{id}"},
      {"/caf%c3%a9/12", "/café/{id}"},
      {"/a%2Fb/12", "/a%2Fb/{id}"},
      {"/a%2f12", "/a%2F12"},
      {"/100%/7", "/100%25/7"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLTemplate(c.path), c.want) << c.path;
}

TEST(URLTemplate, OnePageOneTemplateWhateverTheQueryOrEscapes) {
  const std::string page = "/blog/2024/caf%C3%A9%20menu";
  const std::string want = "/blog/{id}/café menu";
  for (const std::string& p :
       {page, page + "?utm_source=x", page + "#top", std::string("/blog/2024/café menu"),
        std::string("/blog/2024/caf%c3%a9 menu?a=1")}) {
    EXPECT_EQ(URLTemplate(p), want) << p;
  }
}

TEST(URLTemplate, CutTo500BytesOnACharacterBoundary) {
  std::string path = "/" + std::string(497, 'a') + "中文";  // "中" straddles byte 500
  const std::string got = URLTemplate(path);
  EXPECT_EQ(got, "/" + std::string(497, 'a'));
  EXPECT_EQ(URLTemplate("/" + std::string(700, 'z')).size(), 500u);
  // An escape that straddles byte 500 is left out whole.
  EXPECT_EQ(URLTemplate("/" + std::string(498, 'a') + "%2F"), "/" + std::string(498, 'a'));
}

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
