#include "pipeline/classify/channel_tables.h"

namespace zb::pipeline {

namespace {

using W = BotTokenWhere;
constexpr bool kCommonWord = true;

// User agents of software that runs or fetches pages without a person in front of it.
constexpr BotToken kBotTokens[] = {
    // Crawlers that say what they are: Googlebot/2.1, bingbot/2.0, GPTBot/1.2, AdsBot-Google,
    // "(compatible; AspiegelBot)", "YouBot (+http://...)", "IndeedBot 1.1", "/adsbot.html",
    // "Better Uptime Bot".
    {"bot", W::NameEnd},
    {"spider"},
    {"crawl"},
    {"slurp"},
    {"scrap"},                          // scraper, Scrapy
    {"scan", W::NameEnd, kCommonWord},  // masscan, CookieHubScan, researchscan; not CamScanner
    {"archiver"},
    {"fetch"},                             // FeedFetcher, node-fetch, fetchers of feeds and previews
    {"check", W::NameEnd, kCommonWord},    // linkcheck, check_http, "uptime check"; not a checkout
    {"checker", W::NameEnd, kCommonWord},  // LinkChecker, W3C-checker
    {"monitor"},
    {"uptime"},
    {"validator"},
    {"preview"},  // Google Web Preview, BingPreview, MicrosoftPreview, SkypeUriPreview
    {"headless"},
    {"robots"},
    {"agent", W::NameEnd, kCommonWord},  // ips-agent, Nitro-Optimizer-Agent, GoogleAgent-Mariner
    {"api", W::NameEnd, kCommonWord},    // MetaURI API, NetAPI; not GoogleApiClient
    {"-user/"},                          // ChatGPT-User/1.0, Manus-User/1.0: assistants fetching for a user
    {"archiv"},
    {"feed", W::Anywhere, kCommonWord},
    {"rss", W::NameEnd, kCommonWord},  // FreshRSS, "Tiny Tiny RSS"; not a build named S1RSS32
    {"proxy"},                         // Slack-ImgProxy, GoogleImageProxy, TwilioProxy
    {"hook"},                          // webhooks
    {"survey"},
    {"research", W::NameEnd, kCommonWord},  // NetSystemsResearch
    {"audit"},
    {"optimiz"},
    {"inspect"},
    {"screenshot"},
    {"favicon"},
    {"metadata"},
    {"parser"},
    {"capture"},
    {"indexer"},
    {"sitemap"},
    // An agent that names a web address: findlinks/2.0 (+http://...), APIs-Google (+https://...).
    // Browsers never do. (Host names and e-mail addresses are the pattern's: see classify.cpp.)
    {"http"},
    // Search engines' rendering and inspection agents and other fetchers of search companies
    // (Google-InspectionTool, GoogleOther, Google-Read-Aloud, Storebot-Google, APIs-Google,
    // Mediapartners-Google). The Yandex and Sogou apps and browsers are used by people.
    {"google-"},
    {"-google"},
    {"googleother"},
    {"google favicon"},
    {"google search console"},  // its renderer: "(KHTML, like Gecko; Google Search Console)"
    {"googleweblight"},         // the lite-page proxy, which runs the page
    {"daumoa"},
    {"bytespider"},
    {"yeti/"},  // Naver
    {"semrush"},
    {"ahrefs"},
    {"yandex.com/bots"},
    // Security, certificate and site-quality scanners.
    {"zgrab"},
    {"zmeu"},
    {"acunetix"},
    {"openvas"},
    {"whatweb"},
    {"nikto"},
    {"nmap"},
    {"cloudflare"},
    {"cloudfront"},
    {"digicert"},
    {"ssl labs"},
    {"certificate"},
    {"securityheaders"},
    {"hardenize"},
    {"foregenix"},
    {"watchtowr"},
    {"silktide"},
    {"dareboost"},
    {"criticalcss"},
    {"linkfinder"},
    {"link sleuth"},
    {"linktiger"},
    {"httrack"},
    {"sitesucker"},
    {"webcopier"},
    // Marketing, consent and data services that load pages.
    {"hotjar"},
    {"datanyze"},
    {"appinsights"},
    {"outbrain"},
    {"disqus"},
    {"zapier"},
    {"integromat"},
    {"klaviyo"},
    {"omnisend"},
    {"sendgrid"},
    {"sparkpost"},
    {"onetrust"},
    {"termly"},
    {"iubenda"},
    {"cookiehub"},
    {"legalmonster"},
    {"newspaper/"},
    {"colly/"},
    {"readable/"},
    {"rigor"},
    {"splash"},
    // Page-rendering automation that runs the tracking script, page-speed tools and synthetic
    // monitoring.
    {"phantomjs"},
    {"playwright"},
    {"puppeteer"},
    {"selenium"},
    {"webdriver"},
    {"cypress/"},
    {"jsdom/"},
    {"htmlunit"},
    {"prerender"},
    {"lighthouse"},
    {"pagespeed"},
    {"page speed"},
    {"gtmetrix"},
    {"ptst/"},  // WebPageTest
    {"pingdom"},
    {"statuscake"},
    {"site24x7"},
    {"checkly"},
    {"datadog"},
    {"newrelicpinger"},
    {"ruxitsynthetic"},  // Dynatrace
    {"synthetic"},
    {"catchpoint"},
    {"uptrends"},
    {"nodeping"},
    {"pingping"},
    {"panopta"},
    {"netvigie"},
    {"zabbix"},
    {"nagios"},
    {"testlocally"},
    {"dejaclick"},
    {"dmbrowser"},
    // AI assistants fetching a page for a user or a model.
    {"chatgpt-user"},
    {"claude-user"},
    {"claude-web"},
    {"anthropic-ai"},
    {"perplexity-user"},
    {"mistralai-user"},
    {"cohere-ai"},
    {"meta-externalagent"},
    // Link previews of messengers and social networks.
    {"facebookexternalhit"},
    {"facebookcatalog"},
    {"slack-imgproxy"},
    {"whatsapp", W::Start},
    {"skypeuripreview"},
    {"kakaotalk-scrap"},
    {"vkshare"},
    {"embedly"},
    {"iframely"},
    {"cardyb"},  // Bluesky
    {"flipboardproxy"},
    {"resolver", W::NameEnd, kCommonWord},  // TrendsmapResolver and other link resolvers
    {"thumbor"},                            // thumbnails of pages
    // Small named crawlers of news, shops, SEO and monitoring services.
    {"sindup"},
    {"marketgoo"},
    {"newsnow"},
    {"upday", W::Word},
    {"newsai", W::Word},
    {"mixnode"},
    {"morningscore"},
    {"attracta"},
    {"collapsify"},
    {"evc-batch"},
    {"retrolistecom"},
    {"geedoshop"},
    {"ps_daily"},
    {"indy library"},
    // HTTP libraries and command-line clients, with or without a version.
    {"curl", W::Start},
    {"wget", W::Start},
    {"node", W::Start},
    {"deno/"},
    {"bun/"},
    {"ruby", W::Start},
    {"python", W::Start},
    {"perl", W::Start},
    {"php", W::Start},
    {"go", W::Start},
    {"java", W::Start},
    {"rust", W::Start},
    {"libcurl"},
    {"curl/"},
    {"wget/"},
    {"python-"},
    {"python/"},
    {"aiohttp"},
    {"okhttp"},
    {"java/"},
    {"apache-httpclient"},
    {"reactornetty"},
    {"node-fetch"},
    {"axios/"},
    {"undici"},
    {"superagent"},
    {"got ("},
    {"faraday v"},
    {"postmanruntime/"},
    {"insomnia/"},
    {"libwww-perl"},
    {"lwp-"},
    {"guzzlehttp"},
    {"dart:io"},
    {"dalvik/"},
    {"powershell/"},
    {"winhttp"},
    {"restsharp"},
    {"unirest"},
    {"apachebench"},
    {"k6/"},
    {"jmeter"},
};

// The products of browsers' agents. Browsers of today begin with "Mozilla/"; Opera before
// Chromium with "Opera/"; browsers that put their own name first ("QwantMobile/2.0 (iPad; ...)
// AppleWebKit/605.1.15 ...") name their page engine.
constexpr std::string_view kBrowserProducts[] = {"mozilla/", "opera/", "applewebkit/", "gecko/"};

// Platforms and page engines, of which a browser's agent names at least one beside its product
// (the most common first).
constexpr std::string_view kBrowserPlatforms[] = {
    "android", "iphone",       "windows", "macintosh", "linux",   "mac os",   "ipad",        "ipod",
    "x11",     "cros",         "bsd",     "sunos",     "haiku",   "tizen",    "webos",       "web0s",
    "kaios",   "symbian",      "series",  "mobile",    "tablet",  "tv",       "playstation", "nintendo",
    "xbox",    "applewebkit/", "khtml",   "gecko",     "presto/", "trident/", "macos",       "serenityos",
};

// Ladybird names the system as "macOS" and "iOS" ("Mozilla/5.0 (macOS; AArch64) Ladybird/1.0").
constexpr std::string_view kBrowserPlatformWords[] = {"ios"};

// Marks that make a browser's agent by themselves: feature phones name their maker and Java ME
// profile, text browsers their own name.
constexpr std::string_view kBrowserMarks[] = {
    "midp",      "cldc",      "up.browser", "obigo",   "netfront",     "ucweb",      "docomo/",  "kddi-",
    "softbank/", "vodafone/", "nokia",      "samsung", "sonyericsson", "blackberry", "lg-",      "mot-",
    "sie-",      "lynx/",     "links (",    "elinks",  "w3m/",         "dillo/",     "netsurf/",
};

constexpr std::string_view kBotNameExceptions[] = {
    "cubot",  // phones: "CUBOT X30", "CUBOT_X19"
};

constexpr SearchEngine kSearchEngines[] = {
    {"google", "google"},
    {"bing", "bing"},
    {"baidu", "baidu"},
    {"sogou", "sogou"},
    {"so.com", "so"},
    {"duckduckgo", "duckduckgo"},
    {"yahoo", "yahoo"},
    {"yandex", "yandex"},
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
    {"kagi.com", "kagi"},
    {"mojeek", "mojeek"},
    {"presearch", "presearch"},
};

constexpr std::string_view kNonSearchLabels[] = {
    // mail, documents, storage, calendars, groups
    "mail",
    "docs",
    "drive",
    "disk",
    "pan",
    "wenku",
    "calendar",
    "sites",
    "groups",
    "classroom",
    "keep",
    "photos",
    "meet",
    "chat",
    // maps, news, finance, shopping, encyclopedias, forums, answers
    "maps",
    "map",
    "news",
    "finance",
    "market",
    "baike",
    "tieba",
    "zhidao",
    "jingyan",
    "answers",
    "sports",
    "music",
    "play",
    // accounts, support and tools
    "accounts",
    "myaccount",
    "login",
    "passport",
    "support",
    "translate",
    "fanyi",
    "notebooklm",
    "aistudio",
    "developers",
    "cloud",
    "console",
    "analytics",
    "ads",
    "business",
    "blog",
    "blogs",
};

constexpr std::string_view kAIAssistantHosts[] = {
    "chat.openai.com",
    "chatgpt.com",
    "claude.ai",
    "gemini.google.com",
    "perplexity.ai",
    "copilot.microsoft.com",
    // Copilot in Microsoft 365 and in the Edge sidebar
    "copilot.cloud.microsoft",
    "m365.cloud.microsoft",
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
    "chat.z.ai",
    "poe.com",
    "you.com",
    "character.ai",
    "pi.ai",
    "phind.com",
};

constexpr HostPath kAIAssistantPaths[] = {
    {"huggingface.co", "/chat"},  // HuggingChat
};

constexpr std::string_view kSocialHosts[] = {
    "facebook.com",
    "fb.me",
    "fb.watch",
    "messenger.com",
    "twitter.com",
    "x.com",
    "t.co",
    "linkedin.com",
    "lnkd.in",
    "instagram.com",
    "instagr.am",
    "threads.net",
    "threads.com",
    "bsky.app",
    "youtube.com",
    "youtu.be",
    "weibo.com",
    "weibo.cn",
    "t.cn",
    "zhihu.com",
    "douyin.com",
    "iesdouyin.com",
    "tiktok.com",
    "reddit.com",
    "redd.it",
    "pinterest",
    "pin.it",
    "vk.com",
    "vk.ru",
    "ok.ru",
    "t.me",
    "telegram.me",
    "telegram.org",
    "news.ycombinator.com",
    "tumblr.com",
    "discord.com",
    "discordapp.com",
    "discord.gg",
    "xiaohongshu.com",
    "xhslink.com",
    "bilibili.com",
    "b23.tv",
    "weixin.qq.com",
    "kuaishou.com",
    "whatsapp.com",
    "wa.me",
    "snapchat.com",
    "quora.com",
    "line.me",
    "douban.com",
    "tieba.baidu.com",
    // link shims of WhatsApp, Tumblr and Slack
    "wl.co",
    "umblr.com",
    "slack-redir.net",
    // workplace networks, news readers and comment networks
    "workplace.com",
    "slack.com",
    "flipboard.com",
    "disqus.com",
    "disq.us",
    // Korean networks and messengers (LINE is line.me, above), and Microsoft Teams: in the
    // browser, and its desktop app, whose pages come from the Office CDN
    "story.kakao.com",
    "open.kakao.com",  // KakaoTalk's open chats
    "band.us",
    "teams.microsoft.com",
    "teams.live.com",
    "teams.cloud.microsoft",
    "statics.teams.cdn.office.net",
    // Mastodon's large instances
    "mastodon.social",
    "mastodon.online",
    "mastodon.world",
    "mastodon.cloud",
    "mstdn.social",
    "mstdn.jp",
    "mas.to",
    "fosstodon.org",
    "hachyderm.io",
    "infosec.exchange",
    "techhub.social",
    "universeodon.com",
};

constexpr AppReferrer kAppReferrers[] = {
    {"com.google.android.googlequicksearchbox", "www.google.com"},  // the Google app: search
    {"com.google.android.gm", "mail.google.com"},
    {"com.google.android.apps.bard", "gemini.google.com"},
    {"com.openai.chatgpt", "chatgpt.com"},
    {"com.anthropic.claude", "claude.ai"},
    {"ai.perplexity.app.android", "perplexity.ai"},
    {"com.microsoft.copilot", "copilot.microsoft.com"},
    {"com.facebook.katana", "facebook.com"},
    {"com.facebook.lite", "facebook.com"},
    {"com.facebook.orca", "facebook.com"},
    {"com.twitter.android", "x.com"},
    {"com.linkedin.android", "linkedin.com"},
    {"com.instagram.android", "instagram.com"},
    {"com.instagram.barcelona", "threads.net"},
    {"xyz.blueskyweb.app", "bsky.app"},
    {"com.google.android.youtube", "youtube.com"},
    {"com.sina.weibo", "weibo.com"},
    {"com.zhihu.android", "zhihu.com"},
    {"com.ss.android.ugc.aweme", "douyin.com"},
    {"com.zhiliaoapp.musically", "tiktok.com"},
    {"com.ss.android.ugc.trill", "tiktok.com"},
    {"com.reddit.frontpage", "reddit.com"},
    {"com.pinterest", "pinterest.com"},
    {"com.vkontakte.android", "vk.com"},
    {"ru.ok.android", "ok.ru"},
    {"org.telegram.messenger", "t.me"},
    {"org.thunderdog.challegram", "t.me"},  // Telegram X
    {"com.tumblr", "tumblr.com"},
    {"com.discord", "discord.com"},
    {"com.xingin.xhs", "xiaohongshu.com"},
    {"tv.danmaku.bili", "bilibili.com"},
    {"org.joinmastodon.android", "mastodon.social"},
    {"com.whatsapp", "whatsapp.com"},
    {"com.whatsapp.w4b", "whatsapp.com"},
    {"com.snapchat.android", "snapchat.com"},
    {"com.facebook.work", "workplace.com"},
    {"com.slack", "slack.com"},
    {"flipboard.app", "flipboard.com"},
    {"jp.naver.line.android", "line.me"},
    {"com.kakao.talk", "open.kakao.com"},
    {"com.kakao.story", "story.kakao.com"},
    {"com.nhn.android.band", "band.us"},
    {"com.microsoft.teams", "teams.microsoft.com"},
    {"com.deepseek.chat", "chat.deepseek.com"},
    // clients of Reddit and Telegram that do not name them in a label
    {"ml.docilealligator.infinityforreddit", "reddit.com"},
    {"tw.nekomimi.nekogram", "t.me"},
    {"nekox.messenger", "t.me"},
    {"app.nicegram", "t.me"},
    {"com.exteragram.messenger", "t.me"},
};

constexpr NetworkLabel kAppNetworkLabels[] = {
    {"reddit", "reddit.com"},        {"telegram", "t.me"},
    {"snapchat", "snapchat.com"},    {"facebook", "facebook.com"},
    {"instagram", "instagram.com"},  {"twitter", "x.com"},
    {"linkedin", "linkedin.com"},    {"tumblr", "tumblr.com"},
    {"pinterest", "pinterest.com"},  {"discord", "discord.com"},
    {"mastodon", "mastodon.social"}, {"whatsapp", "whatsapp.com"},
};

constexpr std::string_view kSearchKeywordParams[] = {"q", "wd", "word", "query", "keyword", "p", "text"};

constexpr std::string_view kGoogleRedirectKeys[] = {"q"};
constexpr std::string_view kBingRedirectKeys[] = {"psq"};  // the search the click came from
constexpr SearchRedirect kSearchRedirects[] = {
    {"/url", kGoogleRedirectKeys},
    {"/ck/a", kBingRedirectKeys},
};

}  // namespace

std::span<const BotToken> botUATokens() {
  return kBotTokens;
}
std::span<const std::string_view> browser_products() {
  return kBrowserProducts;
}
std::span<const std::string_view> browser_platforms() {
  return kBrowserPlatforms;
}
std::span<const std::string_view> browser_platform_words() {
  return kBrowserPlatformWords;
}
std::span<const std::string_view> browser_agent_marks() {
  return kBrowserMarks;
}
std::span<const std::string_view> bot_name_exceptions() {
  return kBotNameExceptions;
}
std::span<const SearchEngine> searchEngineKeys() {
  return kSearchEngines;
}
std::span<const std::string_view> non_search_labels() {
  return kNonSearchLabels;
}
std::span<const std::string_view> aiAssistantHosts() {
  return kAIAssistantHosts;
}
std::span<const HostPath> ai_assistant_paths() {
  return kAIAssistantPaths;
}
std::span<const std::string_view> socialHosts() {
  return kSocialHosts;
}
std::span<const AppReferrer> app_referrer_hosts() {
  return kAppReferrers;
}
std::span<const NetworkLabel> app_network_labels() {
  return kAppNetworkLabels;
}
std::span<const std::string_view> searchKeywordParams() {
  return kSearchKeywordParams;
}
std::span<const SearchRedirect> search_redirect_pages() {
  return kSearchRedirects;
}

}  // namespace zb::pipeline
