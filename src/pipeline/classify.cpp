#include "pipeline/classify.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <utility>

#include "pipeline/column_text.h"
#include "pipeline/url_parts.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// How a bot token is looked for in the lower-cased user agent.
enum class Where {
  Anywhere,  // the fragment anywhere
  // The end of a name followed by a version or a separator ("googlebot/2.1", "adsbot-google",
  // "seekportbot;"), or a word of its own ("pingdom.com_bot_version", "/bot.html"). A name that
  // merely holds the letters (the phones "cubot x30", "cubot_x19", the word "abbott") is not.
  NameEnd,
};

struct BotToken {
  std::string_view text;
  Where where = Where::Anywhere;
};

// User agents of software that runs pages without a person in front of them.
constexpr BotToken botUATokens[] = {
    // Crawlers that say what they are: Googlebot/2.1, bingbot/2.0, GPTBot/1.2, ClaudeBot/1.0,
    // AdsBot-Google, Twitterbot/1.0, UptimeRobot/2.0, "+http://www.google.com/bot.html".
    {"bot", Where::NameEnd},
    {"spider"},
    {"crawl"},
    {"slurp"},
    // Search engines, their rendering and inspection agents. Yandex's robots all point to
    // yandex.com/bots; the Yandex and Sogou apps and browsers are used by people.
    {"bingpreview"},
    {"bytespider"},
    {"yandex.com/bots"},
    {"baiduspider"},
    {"duckduckbot"},
    {"applebot"},
    {"google-inspectiontool"},
    {"googleother"},
    {"google-read-aloud"},
    {"google-site-verification"},
    {"google-pagerenderer"},
    {"mediapartners-google"},
    {"feedfetcher-google"},
    {"yeti/"},  // Naver
    {"semrush"},
    {"ahrefs"},
    // Headless and automated browsers, page-speed and monitoring tools.
    {"headlesschrome"},
    {"phantomjs"},
    {"cypress/"},
    {"lighthouse"},
    {"pagespeed"},
    {"page speed insights"},
    {"gtmetrix"},
    {"ptst/"},  // WebPageTest
    {"pingdom"},
    {"statuscake"},
    {"site24x7"},
    {"datadogsynthetics"},
    {"uptime-kuma"},
    // AI assistants fetching a page for a user or a model.
    {"chatgpt-user"},
    {"claude-user"},
    {"claude-web"},
    {"anthropic-ai"},
    {"perplexity-user"},
    {"mistralai-user"},
    {"cohere-ai"},
    {"meta-externalagent"},
    {"meta-externalfetcher"},
    // Link previews of messengers and social networks.
    {"facebookexternalhit"},
    {"facebot"},
    {"slackbot"},
    {"telegrambot"},
    {"whatsapp/"},
    {"skypeuripreview"},
    {"kakaotalk-scrap"},
    {"vkshare"},
    {"embedly"},
    {"iframely"},
    {"cardyb"},  // Bluesky
    // HTTP libraries and command-line clients.
    {"curl/"},
    {"wget/"},
    {"python-requests/"},
    {"python-urllib/"},
    {"python-httpx/"},
    {"aiohttp/"},
    {"go-http-client/"},
    {"okhttp/"},
    {"java/"},
    {"apache-httpclient/"},
    {"node-fetch"},
    {"axios/"},
    {"undici"},
    {"postmanruntime/"},
    {"insomnia/"},
    {"httpie/"},
    {"libwww-perl/"},
    {"scrapy/"},
    {"guzzlehttp/"},
    {"http.rb/"},
    {"dart:io"},
    {"dalvik/"},
    {"powershell/"},
};

// Engine keys. A key ending in "." is a name label followed by any domain ("google." is
// google.com, www.google.co.uk and news.google.de, not mygoogle.com); any other key is a domain
// that the host equals or ends in after a dot.
constexpr std::pair<std::string_view, std::string_view> searchEngineKeys[] = {
    {"google.", "google"},
    {"bing.", "bing"},
    {"baidu.", "baidu"},
    {"sogou.", "sogou"},
    {"so.com", "so"},
    {"duckduckgo.", "duckduckgo"},
    {"yahoo.", "yahoo"},
    {"yandex.", "yandex"},
    {"ya.ru", "yandex"},
    {"search.naver.com", "naver"},
    {"search.daum.net", "daum"},
    {"search.seznam.cz", "seznam"},
    {"ecosia.org", "ecosia"},
    {"search.brave.com", "brave"},
    {"qwant.com", "qwant"},
    {"startpage.com", "startpage"},
    {"sm.cn", "shenma"},
    {"so.toutiao.com", "toutiao"},
    {"coccoc.com", "coccoc"},
    {"petalsearch.com", "petal"},
    {"search.aol.com", "aol"},
    {"ask.com", "ask"},
};

// Labels in front of a search engine's key that name one of its other products (mail,
// documents, maps, storage, ...): mail.google.com, uk.mail.yahoo.com, disk.yandex.ru and
// pan.baidu.com are no search.
constexpr std::string_view kNonSearchLabels[] = {
    "mail", "docs",  "drive",    "maps",  "map",    "disk",
    "pan",  "wenku", "calendar", "sites", "groups", "classroom",
};

// Domains (or full hosts) of AI assistants.
constexpr std::string_view aiAssistantHosts[] = {
    "chat.openai.com",
    "chatgpt.com",
    "claude.ai",
    "gemini.google.com",
    "perplexity.ai",
    "copilot.microsoft.com",
    // more assistants of wide use (edgeservices.bing.com is Copilot in the Edge sidebar)
    "edgeservices.bing.com",
    "chat.deepseek.com",
    "grok.com",
    "meta.ai",
    "chat.mistral.ai",
    "kimi.com",
    "kimi.moonshot.cn",
    "doubao.com",
    "yiyan.baidu.com",
    "tongyi.com",
    "tongyi.aliyun.com",
    "chat.qwen.ai",
    "poe.com",
};

// Domains of social networks, keys as for the engines ("pinterest." takes in pinterest.co.uk,
// pinterest.de, ...), then their second, country and short-link domains.
constexpr std::string_view socialHosts[] = {
    "facebook.com",
    "twitter.com",
    "x.com",
    "t.co",
    "linkedin.com",
    "instagram.com",
    "weibo.com",
    "zhihu.com",
    "douyin.com",
    "tiktok.com",
    "reddit.com",
    "pinterest.com",
    // second, country and short-link domains of the same networks
    "fb.me",
    "fb.watch",
    "lnkd.in",
    "instagr.am",
    "weibo.cn",
    "t.cn",
    "iesdouyin.com",
    "redd.it",
    "pinterest.",
    "pin.it",
};

// Apps that open links with a referrer android-app://<package>/: the site each one stands for.
// Other apps are referrals.
constexpr std::pair<std::string_view, std::string_view> kAppReferrerHosts[] = {
    {"com.google.android.googlequicksearchbox", "www.google.com"},  // the Google app: search
    {"com.google.android.gm", "mail.google.com"},
    {"com.google.android.apps.bard", "gemini.google.com"},
    {"com.openai.chatgpt", "chatgpt.com"},
    {"com.facebook.katana", "facebook.com"},
    {"com.facebook.lite", "facebook.com"},
    {"com.facebook.orca", "facebook.com"},
    {"com.twitter.android", "x.com"},
    {"com.linkedin.android", "linkedin.com"},
    {"com.instagram.android", "instagram.com"},
    {"com.sina.weibo", "weibo.com"},
    {"com.zhihu.android", "zhihu.com"},
    {"com.ss.android.ugc.aweme", "douyin.com"},
    {"com.zhiliaoapp.musically", "tiktok.com"},
    {"com.ss.android.ugc.trill", "tiktok.com"},
    {"com.reddit.frontpage", "reddit.com"},
    {"com.pinterest", "pinterest.com"},
};

constexpr std::string_view searchKeywordParams[] = {"q", "wd", "word", "query", "keyword", "p", "text"};

// Words of feature phones and their browsers (Java ME, Series 40, Symbian, KaiOS, ...).
constexpr std::string_view kFeaturePhoneTokens[] = {
    "midp",       "cldc",  "j2me",       "series40",      "symbian",
    "opera mini", "kaios", "blackberry", "windows phone", "ucweb",
};

constexpr size_t kKeywordMaxBytes = 128;
constexpr size_t kTemplateMaxBytes = 500;
constexpr size_t kSelectorMaxBytes = 200;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

template <typename List>
bool contains_any(std::string_view s, const List& parts) {
  for (std::string_view p : parts) {
    if (contains(s, p)) return true;
  }
  return false;
}

// part stands as a word: no letter right before or after it ("kaios" holds no word "ios").
bool contains_word(std::string_view s, std::string_view part) {
  for (size_t pos = s.find(part); pos != std::string_view::npos; pos = s.find(part, pos + 1)) {
    const size_t end = pos + part.size();
    if ((pos == 0 || !util::is_alpha(s[pos - 1])) && (end == s.size() || !util::is_alpha(s[end]))) {
      return true;
    }
  }
  return false;
}

// Where a table key matches the host: the labels in front of it ("mail." for mail.google.com
// and the key "google."), or nothing. Keys are as described at searchEngineKeys.
std::optional<std::string_view> match_host_key(std::string_view host, std::string_view key) {
  if (key.ends_with('.')) {
    for (size_t pos = host.find(key); pos != std::string_view::npos; pos = host.find(key, pos + 1)) {
      if ((pos == 0 || host[pos - 1] == '.') && pos + key.size() < host.size()) return host.substr(0, pos);
    }
    return std::nullopt;
  }
  if (host == key) return host.substr(0, 0);
  if (host.size() > key.size() && host.ends_with(key) && host[host.size() - key.size() - 1] == '.') {
    return host.substr(0, host.size() - key.size());
  }
  return std::nullopt;
}

template <typename List>
bool host_in_table(std::string_view host, const List& keys) {
  for (std::string_view key : keys) {
    if (match_host_key(host, key)) return true;
  }
  return false;
}

bool names_non_search_product(std::string_view labels) {
  for (const std::string& label : util::split(labels, ".")) {
    for (std::string_view product : kNonSearchLabels) {
      if (label == product) return true;
    }
  }
  return false;
}

std::optional<std::string_view> search_engine_of(std::string_view host) {
  for (const auto& [key, engine] : searchEngineKeys) {
    const auto in_front = match_host_key(host, key);
    if (!in_front) continue;
    if (names_non_search_product(*in_front)) return std::nullopt;
    return engine;
  }
  return std::nullopt;
}

// The site an app referrer stands for, or "" for an app of no table.
std::string_view app_host(std::string_view package) {
  for (const auto& [app, host] : kAppReferrerHosts) {
    if (package == app) return host;
  }
  return "";
}

// One pattern for the whole token table, compiled once.
const RE2& bot_pattern() {
  static const RE2 re = [] {
    std::string alternatives;
    for (const BotToken& t : botUATokens) {
      if (!alternatives.empty()) alternatives.push_back('|');
      const std::string q = RE2::QuoteMeta(t.text);
      if (t.where == Where::Anywhere) {
        alternatives += q;
      } else {
        alternatives += "[a-z0-9]" + q + "(?:[/;-]|$)|(?:^|[^a-z0-9])" + q + "(?:[^a-z0-9]|$)";
      }
    }
    return RE2(alternatives);
  }();
  return re;
}

bool is_bot_ua(std::string_view lower_ua) {
  return RE2::PartialMatch(lower_ua, bot_pattern());
}

bool has_campaign(const UTMValues& utm) {
  for (auto v : {utm.utm_source, utm.utm_medium, utm.utm_campaign, utm.utm_term, utm.utm_content}) {
    if (!util::trim_view(v).empty()) return true;
  }
  return false;
}

// "tablet" other than in "Tablet PC", which Windows desktops with a pen or touch screen say.
bool says_tablet(std::string_view ua) {
  for (size_t pos = ua.find("tablet"); pos != std::string_view::npos; pos = ua.find("tablet", pos + 1)) {
    if (ua.substr(pos + 6, 3) != " pc") return true;
  }
  return false;
}

std::string_view device_of(std::string_view ua) {
  const bool feature_phone = contains_any(ua, kFeaturePhoneTokens);
  // Android's own rule: phones say "Mobile", tablets do not.
  const bool android_tablet = contains(ua, "android") && !contains(ua, "mobi") && !feature_phone;
  if (contains(ua, "ipad") || says_tablet(ua) || contains(ua, "kindle") || contains(ua, "silk/") ||
      android_tablet) {
    return "tablet";
  }
  if (contains(ua, "mobi") || contains(ua, "iphone") || contains(ua, "android") || feature_phone) {
    return "mobile";
  }
  return "desktop";
}

std::string_view os_of(std::string_view ua) {
  if (contains_word(ua, "windows")) return "Windows";
  if (contains_word(ua, "android")) return "Android";
  if (contains_word(ua, "iphone") || contains_word(ua, "ipad") || contains_word(ua, "ios")) return "iOS";
  if (contains_word(ua, "mac os") || contains_word(ua, "macintosh")) return "macOS";
  if (contains_word(ua, "linux")) return "Linux";
  return "unknown";
}

std::string_view browser_of(std::string_view ua) {
  // Edge on Windows, macOS and Linux (Edg/), Android (EdgA/), iOS (EdgiOS/) and before
  // Chromium (Edge/); Chrome and Firefox on iOS (CriOS/, FxiOS/) run on Safari's engine and say
  // Safari/ too.
  constexpr std::string_view edge[] = {"edg/", "edga/", "edgios/", "edge/"};
  constexpr std::string_view chrome[] = {"chrome/", "crios/"};
  constexpr std::string_view firefox[] = {"firefox/", "fxios/"};
  if (contains_any(ua, edge)) return "Edge";
  if (contains_any(ua, chrome)) return "Chrome";
  if (contains_any(ua, firefox)) return "Firefox";
  if (contains(ua, "safari/")) return "Safari";
  if (contains(ua, "msie") || contains(ua, "trident/")) return "IE";
  return "unknown";
}

// Identifier-like path segments, compiled once.
struct IDPatterns {
  RE2 digits{R"(^\d{2,}$)"};
  RE2 uuid{R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)"};
  RE2 hex{R"((?i)^[0-9a-f]{16,}$)"};

  bool matches(std::string_view seg) const {
    return RE2::PartialMatch(seg, digits) || RE2::PartialMatch(seg, uuid) || RE2::PartialMatch(seg, hex);
  }
};

const IDPatterns& id_patterns() {
  static const IDPatterns p;
  return p;
}

ChannelInfo channel_only(std::string_view channel) {
  ChannelInfo out;
  out.channel = channel;
  return out;
}

}  // namespace

ChannelInfo DetectChannel(std::string_view referrer, const UTMValues& utm, std::string_view user_agent) {
  if (is_bot_ua(util::to_lower(user_agent))) {
    ChannelInfo out = channel_only(kChannelBot);
    out.is_bot = true;
    return out;
  }
  if (has_campaign(utm)) return channel_only(kChannelCampaign);

  // Only the scheme, the host and the query are read, so that a bad escape elsewhere (in the
  // fragment, the user part or the path) leaves the referrer usable.
  const UrlParts ref = split_url(cut_url_text(util::trim_view(referrer), kReferrerColumnSize));
  std::string host = ref.has_authority ? host_name(ref.host) : "";
  if (host.empty()) return channel_only(kChannelDirect);
  if (util::iequals(ref.scheme, "android-app")) {
    host = app_host(host);
    if (host.empty()) return channel_only(kChannelReferral);
  }

  if (host_in_table(host, aiAssistantHosts)) return channel_only(kChannelAIAssistant);
  if (const auto engine = search_engine_of(host)) {
    ChannelInfo out = channel_only(kChannelOrganicSearch);
    out.search_engine = *engine;
    util::Url url;
    url.scheme = util::to_lower(ref.scheme);
    url.host = ref.host;
    url.raw_query = ref.query;
    out.search_keyword = extractSearchKeyword(url);
    return out;
  }
  return channel_only(host_in_table(host, socialHosts) ? kChannelSocial : kChannelReferral);
}

std::string extractSearchKeyword(const util::Url& referrer) {
  const util::Values q = parse_query_pairs(referrer.raw_query);
  for (auto key : searchKeywordParams) {
    const auto* values = q.all(key);
    if (values == nullptr || values->empty()) continue;
    std::string_view v = util::trim_view(values->front());
    if (!v.empty()) return std::string(util::utf8_cut_bytes(v, kKeywordMaxBytes));
  }
  return std::string(kKeywordNotProvided);
}

UAInfo ParseUA(std::string_view user_agent) {
  if (user_agent.empty()) return UAInfo{"desktop", "unknown", "unknown"};
  const std::string ua = util::to_lower(user_agent);
  return UAInfo{std::string(device_of(ua)), std::string(os_of(ua)), std::string(browser_of(ua))};
}

std::string URLTemplate(std::string_view path) {
  std::string_view p = cut_url_text(util::trim_view(path), kPathColumnSize);
  if (p.empty()) return "/";
  // The stored form of the path, so that the template of a path does not depend on how it was
  // escaped.
  const std::string canon = canonical_path(p.substr(0, p.find_first_of("?#")));

  std::string out;
  out.reserve(canon.size() + 1);
  if (canon.empty() || canon.front() != '/') out.push_back('/');

  const IDPatterns& ids = id_patterns();
  const std::string_view c = canon;
  size_t start = 0;
  while (true) {
    const size_t slash = c.find('/', start);
    std::string_view seg =
        c.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty() && ids.matches(seg)) {
      out.append(kURLTemplateID);
    } else {
      out.append(seg);
    }
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  if (out.size() > kTemplateMaxBytes) out.resize(cut_url_text(out, kTemplateMaxBytes).size());
  return out;
}

std::string SelectorHash(std::string_view selector) {
  std::string_view s = util::trim_view(selector);
  if (s.empty()) s = "unknown";
  return util::sha1_hex(util::utf8_cut_bytes(s, kSelectorMaxBytes));
}

}  // namespace zb::pipeline
