#include "pipeline/classify/classify.h"

#include <libpsl.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "pipeline/classify/channel_tables.h"
#include "pipeline/classify/url_parts.h"
#include "pipeline/column_text.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// Words of feature phones and their browsers (Java ME, Series 40, Symbian, KaiOS, ...).
constexpr std::string_view kFeaturePhoneTokens[] = {
    "midp",  "cldc",       "j2me",          "series40", "symbian", "opera mini",
    "kaios", "blackberry", "windows phone", "ucweb",    "docomo/", "up.browser",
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

// The public-suffix list, loaded once: the system's newest list file, else the library's own.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

// A host split at its registrable domain under the ICANN rules of the public-suffix list:
// www.google.co.uk is "www", "google", "co.uk". Private suffixes do not count, so
// google.github.io is "google", "github", "io": its registrable domain is github.io, whoever
// named the subdomain.
struct RegistrableSplit {
  std::string_view front;  // the labels in front of the registrable domain
  std::string_view name;   // the registrable domain's first label
};

std::optional<RegistrableSplit> split_registrable(const std::string& host) {
  const psl_ctx_t* list = suffix_list();
  if (list == nullptr) return std::nullopt;
  size_t name_start = 0;
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    if (psl_is_public_suffix2(list, host.c_str() + dot + 1, PSL_TYPE_ICANN)) {
      const std::string_view h = host;
      return RegistrableSplit{h.substr(0, name_start == 0 ? 0 : name_start - 1),
                              h.substr(name_start, dot - name_start)};
    }
    name_start = dot + 1;
  }
  return std::nullopt;
}

// A host with its registrable split, worked out once for all the tables, and the path beside it.
struct HostView {
  const std::string& host;
  std::optional<RegistrableSplit> reg;
  std::string_view path;
};

// Where a table key matches the host: the labels in front of the matched domain ("mail" for
// mail.google.com and the key "google"), or nothing. A key without a dot is the name of a
// registrable domain; a key with a dot a domain the host equals or lies under.
std::optional<std::string_view> match_host_key(const HostView& h, std::string_view key) {
  if (key.find('.') == std::string_view::npos) {
    if (h.reg && h.reg->name == key) return h.reg->front;
    return std::nullopt;
  }
  const std::string_view host = h.host;
  // Most keys differ from the host in its last letter: that is looked at first.
  if (host.empty() || host.back() != key.back()) return std::nullopt;
  if (host == key) return host.substr(0, 0);
  if (host.size() > key.size() && host[host.size() - key.size() - 1] == '.' && host.ends_with(key)) {
    return host.substr(0, host.size() - key.size() - 1);
  }
  return std::nullopt;
}

// The path is the prefix or lies under it, segment by segment: "/chat" holds "/chat", "/chat/"
// and "/chat/x", not "/chatbots".
bool path_under(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool host_in_table(const HostView& h, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (match_host_key(h, key)) return true;
  }
  return false;
}

bool is_ai_assistant(const HostView& h) {
  if (host_in_table(h, aiAssistantHosts())) return true;
  for (const HostPath& e : ai_assistant_paths()) {
    if (match_host_key(h, e.host) && path_under(h.path, e.path)) return true;
  }
  return false;
}

bool names_non_search_product(std::string_view front) {
  for (const std::string& label : util::split(front, ".")) {
    for (std::string_view product : non_search_labels()) {
      if (label == product) return true;
    }
  }
  return false;
}

std::optional<std::string_view> search_engine_of(const HostView& h) {
  for (const SearchEngine& e : searchEngineKeys()) {
    const auto in_front = match_host_key(h, e.key);
    if (!in_front) continue;
    if (names_non_search_product(*in_front)) return std::nullopt;
    return e.engine;
  }
  return std::nullopt;
}

// The site an app referrer stands for: the app's entry, else the network one of the package's
// labels names, else "".
std::string_view app_host(std::string_view package) {
  for (const AppReferrer& app : app_referrer_hosts()) {
    if (package == app.package) return app.host;
  }
  for (const std::string& label : util::split(util::replace_all(package, "_", "."), ".")) {
    for (const NetworkLabel& n : app_network_labels()) {
      if (label == n.label) return n.host;
    }
  }
  return "";
}

// host is one of the site's own hosts or lies under one.
bool is_own_host(std::string_view host, std::span<const std::string> own_hosts) {
  for (std::string_view own : own_hosts) {
    if (host == own) return true;
    if (host.size() > own.size() && host.ends_with(own) && host[host.size() - own.size() - 1] == '.')
      return true;
  }
  return false;
}

// The patterns of the tokens found anywhere, at the start or as words, compiled once: one of the
// tokens that count wherever they stand, with e-mail addresses; one of the common words, with host
// names (see BotToken). Tokens that end a name are looked for by ends_bot_name.
struct BotPatterns {
  RE2 everywhere;
  RE2 common;
};

std::string token_alternatives(bool common_words) {
  std::string out;
  for (const BotToken& t : botUATokens()) {
    if (t.common_word != common_words || t.where == BotTokenWhere::NameEnd) continue;
    const std::string q = RE2::QuoteMeta(t.text);
    if (!out.empty()) out += "|";
    if (t.where == BotTokenWhere::Anywhere) {
      out += q;
    } else if (t.where == BotTokenWhere::Start) {
      out += "^" + q + "(?:$|[ /(;,])";
    } else if (t.where == BotTokenWhere::Word) {
      out += "(?:^|[^a-z0-9])" + q + "(?:$|[^a-z0-9])";
    }
  }
  return out;
}

const BotPatterns& bot_patterns() {
  // An e-mail address ("help@moz.com", "name[at]mail.com") or a "www." address, and a host name standing
  // as a word of the agent: after its start, a blank, "(", ";", ",", "+" or "[", and before its end or a
  // character that no host holds. Its last label is a common top-level domain (panscient.com, updown.io,
  // bit.ly, megaindex.ru) and the label before it holds a letter. Browsers name none of them. A name after
  // "/" is a product's value (a carrier "FBCR/Telekom.de", a build "NintendoBrowser/1.11264.US"), and a
  // top-level name followed by a further label an app's package name written the other way round
  // ("jp.co.yahoo.android.yjtop/3.150"): the agents of people hold those.
  constexpr std::string_view kAddress = R"([a-z0-9._%+-](?:@|\[at\]|\(at\))[a-z0-9-]+\.[a-z]{2,})"
                                        R"(|(?:^|[ (;,+\[])www\.[a-z0-9-]+\.[a-z])";
  constexpr std::string_view kHost =
      R"((?:^|[ (;,+\[])(?:[a-z0-9-]+\.)*[a-z0-9-]*[a-z][a-z0-9-]*\.)"
      R"((?:com|net|org|io|ai|co|me|ly|gy|bg|fr|de|ua|nu|ru|uk|us|info|biz|xyz|dev)(?:$|[^a-z0-9._-]))";
  auto either = [](std::string_view first, const std::string& tokens) {
    return tokens.empty() ? std::string(first) : std::string(first) + "|" + tokens;
  };
  static const BotPatterns p{RE2(either(kAddress, token_alternatives(false))),
                             RE2(either(kHost, token_alternatives(true)))};
  return p;
}

// The tokens that end a name, of one kind (common words or not), picked from the table once, with
// the set of their last letters: a word that ends in none of those needs no comparison.
struct NameEndTokens {
  std::vector<std::string_view> tokens;
  std::array<bool, 256> last{};
};

NameEndTokens pick_name_end_tokens(bool common_words) {
  NameEndTokens out;
  for (const BotToken& b : botUATokens()) {
    if (b.where != BotTokenWhere::NameEnd || b.common_word != common_words) continue;
    out.tokens.push_back(b.text);
    out.last[static_cast<unsigned char>(b.text.back())] = true;
  }
  return out;
}

const NameEndTokens& name_end_tokens(bool common_words) {
  static const NameEndTokens others = pick_name_end_tokens(false);
  static const NameEndTokens common = pick_name_end_tokens(true);
  return common_words ? common : others;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// A word of the agent ends in a NameEnd token of the kind asked for (googlebot/2.1,
// "(compatible; aspiegelbot)", adsbot.html) or is one, and is no name of bot_name_exceptions. One
// pass over the words.
bool ends_bot_name(std::string_view ua, bool common_words) {
  const NameEndTokens& names = name_end_tokens(common_words);
  for (size_t i = 0; i < ua.size();) {
    if (!is_word_char(ua[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < ua.size() && is_word_char(ua[i])) ++i;
    const std::string_view word = ua.substr(start, i - start);
    if (!names.last[static_cast<unsigned char>(word.back())]) continue;
    for (std::string_view token : names.tokens) {
      if (!word.ends_with(token)) continue;
      const auto exceptions = bot_name_exceptions();
      if (std::find(exceptions.begin(), exceptions.end(), word) == exceptions.end()) return true;
    }
  }
  return false;
}

// The page engine embedded in an app: Android's WebView ("; wv)") or the iPhone's and iPad's
// (WebKit without the Safari/ of the browsers).
bool is_webview(std::string_view ua) {
  if (contains(ua, "; wv)")) return true;
  constexpr std::string_view apple[] = {"iphone", "ipad", "ipod"};
  return contains_any(ua, apple) && contains(ua, "applewebkit/") && !contains(ua, "safari/");
}

// The agent of a webview with the products blanked out by which the app names itself beside the browser's
// (BiliApp/8910300, PriceCheck/4.1.0, MyBank.de/5.12.0, "WEB.DE Mail/7.11.1"): outside parentheses
// and brackets, each blank-separated word that holds "/" (a product and its value), with the words
// without "/" that stand right before it (the front of its name). Words in parentheses (the
// platform, "(compatible; ...)") and loose words after the last product stay.
std::string without_app_products(std::string_view ua) {
  std::string out(ua);
  int depth = 0;
  size_t name_start = std::string::npos;  // the first word of the product name being read
  for (size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (c == '(' || c == '[') {
      ++depth;
      name_start = std::string::npos;
    } else if ((c == ')' || c == ']') && depth > 0) {
      --depth;
    }
    if (depth > 0 || c == ' ' || c == ')' || c == ']') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < out.size() && out[end] != ' ' && out[end] != '(' && out[end] != '[') ++end;
    const std::string_view word = std::string_view(out).substr(i, end - i);
    if (name_start == std::string::npos) name_start = i;
    if (word.find('/') != std::string_view::npos) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(name_start),
                out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
      name_start = std::string::npos;
    }
    i = end;
  }
  return out;
}

bool names_platform(std::string_view ua) {
  if (contains_any(ua, browser_platforms())) return true;
  for (std::string_view word : browser_platform_words()) {
    if (contains_word(ua, word)) return true;
  }
  return false;
}

bool has_browser_shape(std::string_view ua) {
  return (contains_any(ua, browser_products()) && names_platform(ua)) ||
         contains_any(ua, browser_agent_marks());
}

bool is_bot_lower(std::string_view lower_ua) {
  if (util::trim_view(lower_ua).empty()) return false;  // says nothing either way
  if (!has_browser_shape(lower_ua)) return true;
  const BotPatterns& p = bot_patterns();
  if (RE2::PartialMatch(lower_ua, p.everywhere) || ends_bot_name(lower_ua, false)) return true;
  // In the agent of a webview, what the app adds names the app; elsewhere it names whatever
  // fetched the page (FreshRSS/1.23.1 after a desktop Chrome's agent).
  const bool webview = is_webview(lower_ua);
  const std::string outside_apps = webview ? without_app_products(lower_ua) : std::string();
  const std::string_view read = webview ? std::string_view(outside_apps) : lower_ua;
  return RE2::PartialMatch(read, p.common) || ends_bot_name(read, true);
}

// Made, not sent by a browser: far longer than any browser's agent, or no text at all.
bool is_made_up_agent(std::string_view user_agent) {
  if (user_agent.size() > kUserAgentSoftwareBytes) return true;
  bool ascii = true;
  for (char c : user_agent) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) return true;
    ascii = ascii && b < 0x80;
  }
  return !ascii && !util::utf8_valid(user_agent);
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
  if (contains_word(ua, "mac os") || contains_word(ua, "macintosh") || contains_word(ua, "macos"))
    return "macOS";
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

bool is_web_address(std::string_view v) {
  return util::istarts_with(v, "http://") || util::istarts_with(v, "https://");
}

// The part of a user agent that is read: its first kUserAgentMaxBytes, cut at a character boundary.
std::string_view read_part(std::string_view user_agent) {
  return util::utf8_cut_bytes(user_agent, kUserAgentMaxBytes);
}

UAInfo parse_lower_agent(std::string_view ua) {
  return UAInfo{std::string(device_of(ua)), std::string(os_of(ua)), std::string(browser_of(ua))};
}

ChannelInfo channel_only(std::string_view channel) {
  ChannelInfo out;
  out.channel = channel;
  return out;
}

}  // namespace

std::string_view cut_user_agent(std::string_view user_agent) {
  if (user_agent.size() <= kUserAgentMaxBytes) return user_agent;
  // A character has at most 4 bytes: whole ones up to 4 bytes past the length keep it longer.
  return util::utf8_cut_bytes(user_agent, kUserAgentMaxBytes + 4);
}

bool is_bot_agent(std::string_view user_agent) {
  return is_made_up_agent(user_agent) || is_bot_lower(util::to_lower(read_part(user_agent)));
}

AgentInfo classify_agent(std::string_view user_agent) {
  if (user_agent.empty()) return AgentInfo{ParseUA(user_agent), false};
  // One lower-cased copy for both readings.
  const std::string ua = util::to_lower(read_part(user_agent));
  return AgentInfo{parse_lower_agent(ua), is_made_up_agent(user_agent) || is_bot_lower(ua)};
}

std::vector<std::string> own_site_hosts(std::span<const std::string> entries) {
  std::vector<std::string> out;
  const psl_ctx_t* list = suffix_list();
  for (const std::string& entry : entries) {
    std::string host = host_name(util::trim_view(entry));
    if (host.starts_with("www.")) host.erase(0, 4);
    // A public suffix (com, co.uk, github.io) is no one site's own.
    if (host.empty() || (list != nullptr && psl_is_public_suffix(list, host.c_str()))) continue;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

ChannelInfo DetectChannel(std::string_view referrer, const UTMValues& utm, std::string_view user_agent) {
  return detect_channel(referrer, utm, is_bot_agent(user_agent), {});
}

ChannelInfo detect_channel(std::string_view referrer, const UTMValues& utm, bool is_bot,
                           std::span<const std::string> own_hosts) {
  if (is_bot) {
    ChannelInfo out = channel_only(kChannelBot);
    out.is_bot = true;
    return out;
  }
  if (has_campaign(utm)) return channel_only(kChannelCampaign);

  // Only the scheme, the host and the query are read, so that a bad escape elsewhere (in the
  // fragment, the user part or the path) leaves the referrer usable.
  const UrlParts ref = split_url(cut_url_text_at_pairs(util::trim_view(referrer), kReferrerColumnSize));
  std::string host = ref.has_authority ? host_name(ref.host) : "";
  if (host.empty()) return channel_only(kChannelDirect);
  if (util::iequals(ref.scheme, "android-app")) {
    host = app_host(host);
    if (host.empty()) return channel_only(kChannelReferral);
  } else if (is_own_host(host, own_hosts)) {
    return channel_only(kChannelDirect);  // moving between pages of the site
  }

  const HostView view{host, split_registrable(host), ref.path};
  if (is_ai_assistant(view)) return channel_only(kChannelAIAssistant);
  if (const auto engine = search_engine_of(view)) {
    ChannelInfo out = channel_only(kChannelOrganicSearch);
    out.search_engine = *engine;
    util::Url url;
    url.scheme = util::to_lower(ref.scheme);
    url.host = ref.host;
    url.path = ref.path;
    url.raw_query = ref.query;
    out.search_keyword = extractSearchKeyword(url);
    return out;
  }
  return channel_only(host_in_table(view, socialHosts()) ? kChannelSocial : kChannelReferral);
}

std::string extractSearchKeyword(const util::Url& referrer) {
  const util::Values q = parse_query_pairs(referrer.raw_query);
  // An engine's redirect page holds the search, if at all, under keys of its own; its other
  // values (the link's destination, a token of the click) are no keyword, nor is a web address.
  std::span<const std::string_view> keys = searchKeywordParams();
  bool redirect = false;
  for (const SearchRedirect& r : search_redirect_pages()) {
    if (referrer.path == r.path) {
      keys = r.keyword_keys;
      redirect = true;
      break;
    }
  }
  for (std::string_view key : keys) {
    const auto* values = q.all(key);
    if (values == nullptr || values->empty()) continue;
    std::string_view v = util::trim_view(values->front());
    if (redirect && is_web_address(v)) continue;
    // Bytes that are no UTF-8 (a page in another character set) name no word anyone typed.
    if (!v.empty() && util::utf8_valid(v)) return std::string(util::utf8_cut_bytes(v, kKeywordMaxBytes));
  }
  return std::string(kKeywordNotProvided);
}

UAInfo ParseUA(std::string_view user_agent) {
  if (user_agent.empty()) return UAInfo{"desktop", "unknown", "unknown"};
  return parse_lower_agent(util::to_lower(read_part(user_agent)));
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
