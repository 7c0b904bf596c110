#include "pipeline/classify.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "util/crypto.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// Lower-case fragments of a user agent that mark a crawler.
constexpr std::array<std::string_view, 14> botUATokens = {
    "bot",        "spider", "crawl",       "slurp", "bingpreview", "facebookexternalhit",
    "bytespider", "yandex", "baiduspider", "sogou", "duckduckbot", "applebot",
    "semrush",    "ahrefs",
};

// Host fragment -> engine name. The So engine is matched by its full domain.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> searchEngineKeys = {{
    {"google.", "google"},
    {"bing.", "bing"},
    {"baidu.", "baidu"},
    {"sogou.", "sogou"},
    {"so.com", "so"},
    {"duckduckgo.", "duckduckgo"},
    {"yahoo.", "yahoo"},
    {"yandex.", "yandex"},
}};

constexpr std::array<std::string_view, 6> aiAssistantHosts = {
    "chat.openai.com",   "chatgpt.com",   "claude.ai",
    "gemini.google.com", "perplexity.ai", "copilot.microsoft.com",
};

constexpr std::array<std::string_view, 12> socialHosts = {
    "facebook.com", "twitter.com", "x.com",      "t.co",       "linkedin.com", "instagram.com",
    "weibo.com",    "zhihu.com",   "douyin.com", "tiktok.com", "reddit.com",   "pinterest.com",
};

constexpr std::array<std::string_view, 7> searchKeywordParams = {"q",       "wd", "word", "query",
                                                                 "keyword", "p",  "text"};

constexpr size_t kKeywordMaxBytes = 128;
constexpr size_t kTemplateMaxBytes = 500;
constexpr size_t kSelectorMaxBytes = 200;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// host equals domain, or is a subdomain of it.
bool hostIsOrUnder(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

template <size_t N>
bool hostInList(std::string_view host, const std::array<std::string_view, N>& list) {
  for (auto d : list) {
    if (hostIsOrUnder(host, d)) return true;
  }
  return false;
}

bool isBotUA(std::string_view lower_ua) {
  for (auto t : botUATokens) {
    if (contains(lower_ua, t)) return true;
  }
  return false;
}

bool hasCampaign(const UTMValues& utm) {
  for (auto v : {utm.utm_source, utm.utm_medium, utm.utm_campaign, utm.utm_term, utm.utm_content}) {
    if (!util::trim_view(v).empty()) return true;
  }
  return false;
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

const IDPatterns& idPatterns() {
  static const IDPatterns p;
  return p;
}

}  // namespace

ChannelInfo DetectChannel(std::string_view referrer, const UTMValues& utm, std::string_view user_agent) {
  ChannelInfo out;
  if (isBotUA(util::to_lower(user_agent))) {
    out.channel = kChannelBot;
    out.is_bot = true;
    return out;
  }
  if (hasCampaign(utm)) {
    out.channel = kChannelCampaign;
    return out;
  }
  std::string_view ref = util::trim_view(referrer);
  if (ref.empty()) {
    out.channel = kChannelDirect;
    return out;
  }
  auto parsed = util::url_parse(ref);
  if (!parsed || parsed->host.empty()) {
    out.channel = kChannelDirect;
    return out;
  }
  const std::string host = util::to_lower(parsed->hostname());
  if (host.empty()) {
    out.channel = kChannelDirect;
    return out;
  }
  if (hostInList(host, aiAssistantHosts)) {
    out.channel = kChannelAIAssistant;
    return out;
  }
  for (const auto& [fragment, engine] : searchEngineKeys) {
    if (contains(host, fragment)) {
      out.channel = kChannelOrganicSearch;
      out.search_engine = engine;
      out.search_keyword = extractSearchKeyword(*parsed);
      return out;
    }
  }
  out.channel = hostInList(host, socialHosts) ? kChannelSocial : kChannelReferral;
  return out;
}

std::string extractSearchKeyword(const util::Url& referrer) {
  const util::Values q = util::parse_query(referrer.raw_query);
  for (auto key : searchKeywordParams) {
    const auto* values = q.all(key);
    if (values == nullptr || values->empty()) continue;
    std::string_view v = util::trim_view(values->front());
    if (!v.empty()) return std::string(util::utf8_cut_bytes(v, kKeywordMaxBytes));
  }
  return std::string(kKeywordNotProvided);
}

UAInfo ParseUA(std::string_view user_agent) {
  UAInfo out{"desktop", "unknown", "unknown"};
  if (user_agent.empty()) return out;
  const std::string ua = util::to_lower(user_agent);

  if (contains(ua, "ipad") || contains(ua, "tablet")) {
    out.device = "tablet";
  } else if (contains(ua, "mobi") || contains(ua, "iphone") || contains(ua, "android")) {
    out.device = "mobile";
  }

  if (contains(ua, "windows")) {
    out.os = "Windows";
  } else if (contains(ua, "android")) {
    out.os = "Android";
  } else if (contains(ua, "iphone") || contains(ua, "ipad") || contains(ua, "ios")) {
    out.os = "iOS";
  } else if (contains(ua, "mac os") || contains(ua, "macintosh")) {
    out.os = "macOS";
  } else if (contains(ua, "linux")) {
    out.os = "Linux";
  }

  if (contains(ua, "edg/")) {
    out.browser = "Edge";
  } else if (contains(ua, "chrome/")) {
    out.browser = "Chrome";
  } else if (contains(ua, "firefox/")) {
    out.browser = "Firefox";
  } else if (contains(ua, "safari/")) {
    out.browser = "Safari";  // "chrome/" was ruled out above
  } else if (contains(ua, "msie") || contains(ua, "trident/")) {
    out.browser = "IE";
  }
  return out;
}

std::string URLTemplate(std::string_view path) {
  std::string_view p = util::trim_view(path);
  if (p.empty()) return "/";
  p = p.substr(0, p.find_first_of("?#"));

  std::string out;
  out.reserve(p.size() + 1);
  if (p.empty() || p.front() != '/') out.push_back('/');

  const IDPatterns& ids = idPatterns();
  size_t start = 0;
  while (true) {
    const size_t slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty() && ids.matches(seg)) {
      out.append(kURLTemplateID);
    } else {
      out.append(seg);
    }
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  if (out.size() > kTemplateMaxBytes) out.resize(util::utf8_cut_bytes(out, kTemplateMaxBytes).size());
  return out;
}

std::string SelectorHash(std::string_view selector) {
  std::string_view s = util::trim_view(selector);
  if (s.empty()) s = "unknown";
  return util::sha1_hex(util::utf8_cut_bytes(s, kSelectorMaxBytes));
}

}  // namespace zb::pipeline
