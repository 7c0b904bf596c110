#pragma once
// The fixed tables of traffic classification, one per channel: the agents of software that runs
// pages without a person, search engines (with the products of search companies that are no
// search), AI assistants, social networks, and the Android apps that send their package as
// referrer. Only data: the rules that read them are in classify.cpp.
#include <span>
#include <string_view>

namespace zb::pipeline {

// How a bot token is looked for in the lower-cased user agent. A word is a run of letters and
// digits: "s1rss32", "camscanner" and "checkout" are words of their own, in which neither "rss"
// nor "scan" nor "check" stands.
enum class BotTokenWhere {
  Anywhere,  // the fragment anywhere: only fragments that no word of a person's agent holds
  Start,     // the agent begins with the fragment, followed by its end, a blank, "/", "(", ";", ","
  // A word ending in the fragment ("googlebot/2.1", "(compatible; aspiegelbot)", "indeedbot 1.1",
  // "adsbot.html", "linkcheck") or the fragment as a word of its own ("better uptime bot"), but
  // no longer word ("abbott", "checkout") and no name of bot_name_exceptions.
  NameEnd,
  Word,  // the fragment as a word of its own ("metauri api", "upday/1.0"), not inside a longer one
};

// A token that is a common word (check, agent, feed, scan, ...) is one an app may take into the
// name it gives itself after a browser's agent ("PriceCheck/4.1.0", "FeedlyApp/112.0",
// "magent/BILI_H5_ANDROID_14_8.91.0_8910300"): there it does not count. Host names are read so too
// ("MyBank.de/5.12.0", "WEB.DE Mail/7.11.1"). The other tokens count wherever they stand.
struct BotToken {
  std::string_view text;
  BotTokenWhere where = BotTokenWhere::Anywhere;
  bool common_word = false;
};

std::span<const BotToken> botUATokens();
// The shape of a browser's agent: a browser's product ("mozilla/", "opera/", or the page engine
// "applewebkit/" or "gecko/" of the browsers that put their own name first) with a platform or
// engine beside it ("windows", "iphone", "x11", "playstation", "khtml", ...); or one of the marks
// of feature phones (their maker, the Java ME profile) and text browsers. An agent of neither
// shape is software's: "Mozilla/5.0 (compatible; adscanner/)" names no platform a page could be
// shown on.
std::span<const std::string_view> browser_products();
std::span<const std::string_view> browser_platforms();
// Platforms that only count as words of their own ("iOS", not the letters of "radios").
std::span<const std::string_view> browser_platform_words();
std::span<const std::string_view> browser_agent_marks();
// Names ending in a bot token that name things people use (the phone maker Cubot).
std::span<const std::string_view> bot_name_exceptions();

// A search engine. A key without a dot is the name of a registrable domain under any public
// suffix ("google": google.com, google.co.uk, news.google.de, but not google.github.io or
// google.evil.example, whose registrable domains are github.io and evil.example); a key with a
// dot is a domain the host equals or lies under ("so.com", "search.naver.com").
struct SearchEngine {
  std::string_view key;
  std::string_view engine;
};
std::span<const SearchEngine> searchEngineKeys();

// Labels in front of a search engine's domain that name one of its other products: mail,
// documents, news, translation, accounts, ... (mail.google.com, news.yahoo.com,
// market.yandex.ru, baike.baidu.com are no search).
std::span<const std::string_view> non_search_labels();

// Domains (or full hosts) of AI assistants, matched as the host or a domain it lies under.
std::span<const std::string_view> aiAssistantHosts();
// AI assistants on a path of a site that is no assistant: the host (as above) and the path under
// which the assistant stands, segment by segment (huggingface.co, "/chat": /chat/x, not /chatbots).
struct HostPath {
  std::string_view host;
  std::string_view path;
};
std::span<const HostPath> ai_assistant_paths();

// Domains of social networks, keys as for the search engines: a key without a dot is the name
// of a registrable domain under any public suffix ("pinterest": pinterest.co.uk, pinterest.de).
std::span<const std::string_view> socialHosts();

// Apps that open links with a referrer android-app://<package>/: the site each one stands for.
struct AppReferrer {
  std::string_view package;
  std::string_view host;
};
std::span<const AppReferrer> app_referrer_hosts();
// Packages of no entry above that name a network in one of their labels (split at "." and "_")
// stand for that network's site: the many clients of Reddit and Telegram
// ("com.andrewshu.android.reddit", "com.laurencedawson.reddit_sync", "org.telegram.plus").
struct NetworkLabel {
  std::string_view label;
  std::string_view host;
};
std::span<const NetworkLabel> app_network_labels();

// The referrer query keys tried for the search keyword, in order.
std::span<const std::string_view> searchKeywordParams();

// The pages of search engines that send a result's visitor on (Google's "/url?q=https://...",
// Bing's "/ck/a?...&p=<token of the click>&u=<destination>"), by their path, and the keys under
// which such a page holds the search, if it does; its other keys hold no keyword.
struct SearchRedirect {
  std::string_view path;
  std::span<const std::string_view> keyword_keys;
};
std::span<const SearchRedirect> search_redirect_pages();

}  // namespace zb::pipeline
