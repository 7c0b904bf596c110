#include "pipeline/classify/privacy.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/config.h"
#include "pipeline/classify/url_parts.h"
#include "pipeline/column_text.h"
#include "util/crypto.h"
#include "util/ipnet.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// Query keys removed at collection, compared as key_name reads a key: decoded, in lower case,
// blanks and control characters at either end removed, "-" read as "_".
constexpr std::string_view sensitiveQueryKeys[] = {
    // passwords, tokens and keys
    "password",
    "passwd",
    "pwd",
    "passcode",
    "token",
    "access_token",
    "refresh_token",
    "id_token",
    "authorization",
    "auth",
    "secret",
    "client_secret",
    "api_key",
    "apikey",
    "access_key",
    "secret_key",
    "private_key",
    "session_id",
    "sessionid",
    "jsessionid",
    "phpsessid",
    // signatures of signed links: generic, AWS, Google Cloud, Azure, Alibaba Cloud, Tencent Cloud,
    // CloudFront
    "sig",
    "signature",
    "x_amz_signature",
    "x_amz_credential",
    "x_amz_security_token",
    "awsaccesskeyid",
    "x_goog_signature",
    "x_goog_credential",
    "googleaccessid",
    "ossaccesskeyid",
    "security_token",
    "q_signature",
    "x_cos_security_token",
    "key_pair_id",
    // people's contact and identity data
    "email",
    "phone",
    "mobile",
    "idcard",
    "id_card",
    "ssn",
    "credit_card",
};

// Keys of click identifiers of ad networks and mail tools, dropped from page paths like the
// "utm_*" keys.
constexpr std::string_view kClickIdKeys[] = {"gclid", "fbclid", "msclkid", "dclid",
                                             "yclid", "mc_cid", "mc_eid",  "_hsenc"};
constexpr std::string_view kCampaignKeyPrefix = "utm_";
// "ref" is a campaign tag only beside a "utm_*" value ("?utm_source=x&ref=nav"). Alone it may pick
// what the page shows (a branch, a product, a referral code), so it stays part of the path.
constexpr std::string_view kRefKey = "ref";

// With "state" beside it, "code" is an OAuth authorisation code.
constexpr std::string_view kOAuthCodeKey = "code";
constexpr std::string_view kOAuthStateKey = "state";

constexpr size_t kClickLabelMaxBytes = 80;
constexpr size_t kMinVisibleLabelChars = 5;

bool is_blank_or_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= ' ' || b == 0x7f;
}

// A raw query key as a name: decoded (a "%" that starts no escape stays as it is, "+" is a
// blank), in lower case, blanks and control characters at either end removed, "-" read as "_":
// "+Token", "token%00" and "%20token" are all "token", "API-Key" is "api_key".
std::string key_name(std::string_view raw_key) {
  std::string name = util::to_lower(query_unescape_lenient(raw_key));
  size_t b = 0, e = name.size();
  while (b < e && is_blank_or_control(name[b])) ++b;
  while (e > b && is_blank_or_control(name[e - 1])) --e;
  name = name.substr(b, e - b);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

bool is_listed_key(std::string_view name, bool oauth_callback) {
  if (oauth_callback && name == kOAuthCodeKey) return true;
  for (auto k : sensitiveQueryKeys) {
    if (name == k) return true;
  }
  return false;
}

// A key names something sensitive, itself or in its array and bracket forms: "token[]",
// "user[password]", "auth[0][token]".
bool is_sensitive_name(std::string_view name, bool oauth_callback) {
  const size_t open = name.find('[');
  if (is_listed_key(util::trim_view(name.substr(0, open)), oauth_callback)) return true;
  for (size_t at = open; at != std::string_view::npos; at = name.find('[', at + 1)) {
    const size_t close = name.find(']', at + 1);
    const std::string_view inner =
        name.substr(at + 1, close == std::string_view::npos ? close : close - at - 1);
    if (is_listed_key(util::trim_view(inner), oauth_callback)) return true;
  }
  return false;
}

std::string_view raw_key_of(std::string_view part) {
  return part.substr(0, part.find('='));
}

// Whether the query is an OAuth callback's: a "state" key beside the "code".
bool has_state_key(std::string_view raw_query) {
  for (const std::string& pair : util::split(raw_query, "&")) {
    for (const std::string& part : util::split(pair, ";")) {
      if (key_name(raw_key_of(part)) == kOAuthStateKey) return true;
    }
  }
  return false;
}

// The raw query without its sensitive pairs. A pair that holds ";" ("id=5;token=t") is read as
// the parts between the ";" as well, and loses the sensitive ones. removed tells whether
// anything was taken out.
std::string drop_sensitive_pairs(std::string_view raw_query, bool& removed) {
  removed = false;
  const bool oauth_callback = has_state_key(raw_query);
  auto sensitive = [oauth_callback](const std::string& part) {
    return is_sensitive_name(key_name(raw_key_of(part)), oauth_callback);
  };
  std::vector<std::string> pairs;
  for (std::string& pair : util::split(raw_query, "&")) {
    std::vector<std::string> parts = util::split(pair, ";");
    if (std::erase_if(parts, sensitive) == 0) {
      pairs.push_back(std::move(pair));
      continue;
    }
    removed = true;
    if (!parts.empty()) pairs.push_back(util::join(parts, ";"));
  }
  return util::join(pairs, "&");
}

// The query rebuilt in form encoding, keys in ascending order; a pair with a bad escape is
// kept, the stray "%" written as "%25".
std::string rebuilt_query(std::string_view raw_query) {
  return parse_query_lenient(raw_query).encode();
}

// The secret-text patterns, compiled once.
struct SecretPatterns {
  RE2 key_prefix{R"((?i)\b(sk|pk|ak|rk|tk)_[A-Za-z0-9_-]{8,}\b)"};
  RE2 bearer{R"((?i)\bBearer\s+[A-Za-z0-9\-._~+/]+=*)"};
  RE2 three_part{R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)"};
  RE2 long_hex{R"(\b[a-fA-F0-9]{32,}\b)"};
  RE2 long_base64{R"(\b[A-Za-z0-9+/]{40,}={0,2}\b)"};
  RE2 sensitive_field{
      R"((?i)(password|passwd|pwd|secret|token|csrf|captcha|apikey|api[_-]?key|access[_-]?token|refresh[_-]?token|private[_-]?key|client[_-]?secret|site[_-]?secret|auth[_-]?code|otp|one[_-]?time))"};

  // The order in which label cleaning replaces matches.
  std::array<const RE2*, 5> replace_order() const {
    return {&bearer, &three_part, &key_prefix, &long_hex, &long_base64};
  }
};

const SecretPatterns& secret_patterns() {
  static const SecretPatterns p;
  return p;
}

}  // namespace

std::string hash_ip_with_salt(std::string_view client_ip, std::string_view salt) {
  const std::string ip = util::normalizeClientIP(client_ip);
  if (ip.empty()) return "";
  std::string data;
  data.reserve(salt.size() + ip.size());
  data.append(salt).append(ip);
  return util::hex_encode(std::string_view(util::sha256(data)).substr(0, 16));
}

std::string HashIP(std::string_view client_ip) {
  const core::ConfigPtr cfg = core::GetConfig();  // keeps the snapshot alive for the call
  if (cfg && !cfg->collect.ip_hash_salt.empty())
    return hash_ip_with_salt(client_ip, cfg->collect.ip_hash_salt);
  return hash_ip_with_salt(client_ip, kDefaultIPHashSalt);
}

std::string StripSensitiveQuery(std::string_view raw_url) {
  const std::string_view s = cut_url_text_at_pairs(util::trim_view(raw_url), kReferrerColumnSize);
  if (s.empty()) return "";
  const UrlParts parts = split_url(s);

  // The URL without fragment and user information: a bad escape in either does not keep the
  // rest from being cleaned, and user information (a name, often a password) is not kept.
  std::string head;
  if (!parts.scheme.empty()) head.append(parts.scheme).push_back(':');
  if (parts.has_authority) head.append("//").append(parts.host);
  head.append(parts.path);
  std::string query;
  if (parts.has_query) {
    bool removed = false;
    const std::string kept = drop_sensitive_pairs(parts.query, removed);
    query = removed ? rebuilt_query(kept) : std::string(parts.query);
    if (!removed || !query.empty()) head.append("?").append(query);
  }

  auto url = util::url_parse(head);
  std::string out = url ? url->str() : head;
  if (parts.has_fragment) {
    const auto fragment = util::url_parse("#" + std::string(parts.fragment));
    if (!fragment) {
      out.append("#").append(parts.fragment);
    } else {
      out += fragment->str();
    }
  }
  return std::string(cut_url_text_at_pairs(out, kReferrerColumnSize));
}

std::string StripSensitiveQueryFromPath(std::string_view path) {
  std::string_view s = cut_url_text_at_pairs(util::trim_view(path), kPathColumnSize);
  // A full URL gives its path; a path that starts with "//" is a path all the same.
  const UrlParts parts = split_url(s);
  std::string_view page = s.substr(0, s.find_first_of("?#"));
  if (!parts.scheme.empty() && parts.has_authority) page = parts.path;

  std::string out = canonical_path(page);
  if (parts.has_query) {
    bool removed = false;
    const std::string query = rebuilt_query(drop_sensitive_pairs(parts.query, removed));
    if (!query.empty()) out.append("?").append(query);
  }
  return std::string(cut_url_text_at_pairs(out, kPathColumnSize));
}

namespace {

bool is_click_id_key(std::string_view name) {
  return std::find(std::begin(kClickIdKeys), std::end(kClickIdKeys), name) != std::end(kClickIdKeys);
}

// The non-empty pieces of a raw query between "&", as written.
std::vector<std::string_view> query_pieces(std::string_view query) {
  std::vector<std::string_view> out;
  for (std::string_view rest = query; !rest.empty();) {
    const size_t amp = rest.find('&');
    if (amp != 0) out.push_back(rest.substr(0, amp));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// The query (as StripSensitiveQueryFromPath rebuilt it) without its campaign and click-id pairs,
// the other pairs in their order.
std::string drop_campaign_pairs(std::string_view query) {
  struct Pair {
    std::string_view raw;
    std::string name;
    bool empty_value;
  };
  std::vector<Pair> pairs;
  bool tagged = false;
  for (std::string_view raw : query_pieces(query)) {
    const size_t eq = raw.find('=');
    Pair p{raw, key_name(raw.substr(0, eq)), eq == std::string_view::npos || eq + 1 == raw.size()};
    if (p.name.starts_with(kCampaignKeyPrefix) && !p.empty_value) tagged = true;
    pairs.push_back(std::move(p));
  }
  std::string out;
  for (const Pair& p : pairs) {
    if (p.name.starts_with(kCampaignKeyPrefix) || is_click_id_key(p.name) || (tagged && p.name == kRefKey))
      continue;
    if (!out.empty()) out.push_back('&');
    out.append(p.raw);
  }
  return out;
}

}  // namespace

std::string clean_page_path(std::string_view path) {
  std::string out = StripSensitiveQueryFromPath(path);
  const size_t q = out.find('?');
  if (q == std::string::npos) return out;
  const std::string query = drop_campaign_pairs(std::string_view(out).substr(q + 1));
  out.resize(q);
  if (!query.empty()) out.append("?").append(query);
  return out;
}

void fill_campaign_from_path(std::string_view path, const std::array<std::string*, 5>& values) {
  static constexpr std::string_view kKeys[] = {"utm_source", "utm_medium", "utm_campaign", "utm_term",
                                               "utm_content"};
  std::array<bool, 5> given{};
  for (size_t i = 0; i < values.size(); ++i) given[i] = !util::trim_view(*values[i]).empty();
  if (std::all_of(given.begin(), given.end(), [](bool g) { return g; })) return;
  const UrlParts parts = split_url(cut_url_text_at_pairs(util::trim_view(path), kPathColumnSize));
  for (std::string_view raw : query_pieces(parts.query)) {
    const size_t eq = raw.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = key_name(raw.substr(0, eq));
    for (size_t i = 0; i < values.size(); ++i) {
      if (given[i] || name != kKeys[i]) continue;
      std::string value = query_unescape_lenient(raw.substr(eq + 1));
      if (util::trim_view(value).empty()) continue;
      *values[i] = std::move(value);
      given[i] = true;
    }
  }
}

bool LooksLikeSecretClickText(std::string_view text) {
  std::string_view s = util::trim_view(text);
  if (s.empty()) return false;
  const SecretPatterns& p = secret_patterns();
  for (const RE2* re : p.replace_order()) {
    if (RE2::PartialMatch(s, *re)) return true;
  }
  return false;
}

std::string SanitizeClickLabel(std::string_view text) {
  std::string_view s = util::trim_view(text);
  if (s.empty()) return "";
  const std::string_view cut = util::utf8_cut_bytes(s, kClickLabelMaxBytes);

  std::string work(cut);
  const re2::StringPiece rewrite(kHiddenClickText.data(), kHiddenClickText.size());
  for (const RE2* re : secret_patterns().replace_order()) RE2::GlobalReplace(&work, *re, rewrite);
  std::string result = util::trim(work);
  if (result.empty() || result == kHiddenClickText) return std::string(kHiddenClickText);

  const std::string rest = util::trim(util::replace_all(result, kHiddenClickText, ""));
  if (rest.empty()) return std::string(kHiddenClickText);
  if (LooksLikeSecretClickText(cut) && util::utf8_count(rest) < kMinVisibleLabelChars) {
    return std::string(kHiddenClickText);
  }
  return result;
}

bool ShouldDropClickBySelector(std::string_view selector) {
  const std::string s = util::to_lower(util::trim_view(selector));
  if (s.empty()) return false;
  if (s.find("input") == std::string::npos && s.find("textarea") == std::string::npos) return false;
  return RE2::PartialMatch(s, secret_patterns().sensitive_field);
}

std::optional<ElementRect> SanitizeElementRect(int64_t x, int64_t y, int64_t w, int64_t h) {
  constexpr int64_t kMin = kMinRectPerMille;
  if (w < kMin || w > 1000 || h < kMin || h > 1000) return std::nullopt;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x >= 1000 || y >= 1000) return std::nullopt;
  if (x + w > 1000) {
    w = 1000 - x;
    if (w < kMin) return std::nullopt;
  }
  if (y + h > 1000) {
    h = 1000 - y;
    if (h < kMin) return std::nullopt;
  }
  return ElementRect{x, y, w, h, 0};
}

std::optional<ElementRect> NormalizeElementRect(int64_t x, int64_t y, int64_t w, int64_t h,
                                                int64_t viewport_w) {
  if (viewport_w < 1 || viewport_w > 10000) return std::nullopt;
  auto r = SanitizeElementRect(x, y, w, h);
  if (r) r->ViewportW = viewport_w;
  return r;
}

std::string RectPct(int64_t per_mille) {
  if (per_mille <= 0) return "0";
  if (per_mille >= 1000) return "100";
  std::string out = std::to_string(per_mille / 10);
  if (per_mille % 10 != 0) out.append(".").append(std::to_string(per_mille % 10));
  return out;
}

}  // namespace zb::pipeline
