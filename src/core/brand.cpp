/*
 * Resolves the product's brand identity from values fixed at build time. build_brand_settings
 * copies the build constants, and normalizeBrandDefaults swaps leftover first-brand values for
 * second-brand ones when the product code is a Kolvane code. active_brand builds one Brand from
 * that result once per process, and every free getter reads that instance. The Brand getters trim
 * stored values and fall back to per-brand built-ins when a value is blank. Separately,
 * SetOfficialBrand records a hub choice and a product code under a shared mutex, which
 * officialHubBaseURL and configured_product_code read; a build-time hub override takes precedence
 * over that choice.
 */
#include "core/brand.h"

#include <mutex>
#include <shared_mutex>

#include "core/build_settings.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::core {

namespace {

using util::to_lower;
using util::trim;

// Removes trailing slashes so that addresses can be compared and joined without doubled or
// mismatched slashes.
std::string no_trailing_slash(const std::string& s) {
  return util::trim_right_chars(s, "/");
}

// Process-wide hub selection. mu guards both strings: SetOfficialBrand writes them under an
// exclusive lock, and the readers take shared locks.
struct HubChoice {
  std::shared_mutex mu;
  std::string hub;
  std::string code;
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
HubChoice& hub_choice() {
  static HubChoice h;
  return h;
}

}  // namespace

// The comparison ignores case and surrounding whitespace, so " KolVane " counts as a Kolvane code.
bool is_kolvane_code(const std::string& code) {
  std::string c = to_lower(trim(code));
  return c == "kolvane" || c == "kolzembrite";
}

// Only settings whose code is a Kolvane code are touched. Each field is replaced when it is blank
// or still equal to the first brand's value; any other custom value is kept. Example: brand_name
// "Torvandix" becomes "Varnok", while "Acme" stays.
BrandSettings normalizeBrandDefaults(BrandSettings s) {
  if (!is_kolvane_code(s.product_code)) return s;
  std::string name = trim(s.product_name);
  if (name.empty() || name == "Zembrite" || name == "Kolvane" || name == "Kolzembrite" || name == "kolvane" ||
      name == "kolzembrite")
    s.product_name = "Kelvoranth";
  std::string maker = trim(s.brand_name);
  if (maker.empty() || maker == "Torvandix") s.brand_name = "Varnok";
  std::string team = trim(s.brand_team);
  if (team.empty() || team == "Torvandix Team") s.brand_team = "Varnok";
  // Trailing slashes are removed on both sides, so a configured first-brand URL with an extra "/"
  // is still replaced.
  std::string url = no_trailing_slash(trim(s.brand_url));
  if (url.empty() || url == no_trailing_slash(build::kBrand1URL)) s.brand_url = build::kBrand2URL;
  std::string host = trim(s.brand_host);
  if (host.empty() || host == build::kBrand1Host) s.brand_host = build::kBrand2Host;
  std::string loc = trim(s.default_locale);
  if (loc.empty() || loc == "en") s.default_locale = "zh-cn";
  return s;
}

BrandSettings build_brand_settings() {
  BrandSettings s;
  s.product_code = build::kProductCode;
  s.product_name = build::kProductName;
  s.brand_name = build::kBrandName;
  s.brand_team = build::kBrandTeam;
  s.brand_url = build::kBrandURL;
  s.brand_host = build::kBrandHost;
  s.default_locale = build::kDefaultLocale;
  s.hub_override = build::kHubURLOverride;
  s.build_version = build::kBuildVersion;
  s.build_date = build::kBuildDate;
  return s;
}

const Brand& active_brand() {
  // Built once on the first call, so the brand cannot change during the run.
  static const Brand b(normalizeBrandDefaults(build_brand_settings()));
  return b;
}

// kolvane_ is computed once from the raw code; the getters branch on it rather than re-reading
// product_code.
Brand::Brand(BrandSettings settings) : s_(std::move(settings)), kolvane_(is_kolvane_code(s_.product_code)) {}

// Returns one of two fixed codes rather than the configured text, so any accepted Kolvane spelling
// reports as "kolvane".
std::string Brand::GetProductCode() const {
  return kolvane_ ? "kolvane" : "zembrite";
}

std::string Brand::GetProductName() const {
  std::string n = trim(s_.product_name);
  if (!n.empty()) return n;
  return kolvane_ ? "Kelvoranth" : "Zembrite";
}

std::string Brand::GetProductDisplayName() const {
  if (!kolvane_) return GetProductName();
  // Only the second brand appends its code, e.g. "Kelvoranth(kolvane)"; the first brand shows the
  // bare name.
  return GetProductName() + "(" + GetProductCode() + ")";
}

std::string Brand::GetBrandName() const {
  std::string n = trim(s_.brand_name);
  if (!n.empty()) return n;
  return kolvane_ ? "Varnok" : "Torvandix";
}

// A bare first-brand maker name in the team field is widened to the team form for the first brand
// and is replaced for the second.
std::string Brand::GetBrandTeam() const {
  std::string t = trim(s_.brand_team);
  if (!kolvane_) {
    if (t.empty() || t == "Torvandix") return "Torvandix Team";
    return t;
  }
  if (t.empty() || t == "Torvandix" || t == "Torvandix Team") return "Varnok";
  return t;
}

std::string Brand::GetBrandURL() const {
  std::string u = no_trailing_slash(trim(s_.brand_url));
  if (!u.empty()) return u;
  return no_trailing_slash(kolvane_ ? build::kBrand2URL : build::kBrand1URL);
}

std::string Brand::GetBrandHost() const {
  std::string h = trim(s_.brand_host);
  if (!h.empty()) return h;
  std::string u = trim(s_.brand_url);
  if (u.starts_with("https://"))
    u = u.substr(8);
  else if (u.starts_with("http://"))
    u = u.substr(7);
  size_t slash = u.find('/');
  if (slash != std::string::npos) u = u.substr(0, slash);
  if (!u.empty()) return u;
  return build::kBrand1Host;
}

std::string Brand::GetDefaultLocale() const {
  std::string l = to_lower(trim(s_.default_locale));
  if (!l.empty()) return l;
  return kolvane_ ? "zh-cn" : "en";
}

// The brand URL with utm_source set to the product code.
std::string Brand::GetOfficialLinkURL() const {
  return AppendUTMSource(GetBrandURL(), GetProductCode());
}

// Yields an empty result when either part is blank; the code is query-escaped into the id
// parameter and also used as the UTM source.
std::string Brand::GetProductDetailURL() const {
  std::string base = GetBrandURL();
  std::string code = GetProductCode();
  if (base.empty() || code.empty()) return "";
  return AppendUTMSource(base + "/product-detail?id=" + util::query_escape(code), code);
}

std::string Brand::GetGeneratorMeta() const {
  return GetProductName() + " (" + GetBrandHost() + ")";
}

std::string Brand::GetCopyrightMeta() const {
  // Team and display name are joined by a separator, then " v" plus the build version is added
  // when one is set.
  std::string line = GetBrandTeam() + " \xC2\xB7 " + GetProductDisplayName();
  std::string v = trim(s_.build_version);
  if (!v.empty()) line += " v" + v;
  return line;
}

// Fixed site names that config.cpp substitutes when the configured site name is blank or stock.
std::string Brand::stock_site_name() const {
  return kolvane_ ? "Kelvoranth(Kolvane)" : "Zembrite";
}

// Each free function delegates to the process-wide active_brand.
bool IsKolvane() {
  return active_brand().IsKolvane();
}
std::string GetProductCode() {
  return active_brand().GetProductCode();
}
std::string GetProductName() {
  return active_brand().GetProductName();
}
std::string GetProductDisplayName() {
  return active_brand().GetProductDisplayName();
}
std::string GetBrandName() {
  return active_brand().GetBrandName();
}
std::string GetBrandTeam() {
  return active_brand().GetBrandTeam();
}
std::string GetBrandURL() {
  return active_brand().GetBrandURL();
}
std::string GetBrandHost() {
  return active_brand().GetBrandHost();
}
std::string GetDefaultLocale() {
  return active_brand().GetDefaultLocale();
}
std::string GetOfficialLinkURL() {
  return active_brand().GetOfficialLinkURL();
}
std::string GetProductDetailURL() {
  return active_brand().GetProductDetailURL();
}
std::string GetGeneratorMeta() {
  return active_brand().GetGeneratorMeta();
}
std::string GetCopyrightMeta() {
  return active_brand().GetCopyrightMeta();
}
std::string get_build_version() {
  return active_brand().settings().build_version;
}
std::string get_build_date() {
  return active_brand().settings().build_date;
}

// A URL that parses with both scheme and host gets utm_source set in its parsed query, other
// parameters are kept, and an empty path becomes "/". Anything else gets the parameter appended as
// text: "/?" when no "?" is present yet, otherwise "&". Example: "example.org/a" with source "KO"
// gives "example.org/a/?utm_source=ko". A blank address gives "", and a blank source gives the
// address without trailing slashes.
std::string AppendUTMSource(const std::string& address, const std::string& source) {
  std::string a = trim(address);
  std::string src = to_lower(trim(source));
  if (a.empty()) return "";
  if (src.empty()) return no_trailing_slash(a);
  auto u = util::url_parse(a);
  if (u && !u->scheme.empty() && !u->host.empty()) {
    util::Values q = util::parse_query(u->raw_query);
    q.set("utm_source", src);
    u->raw_query = q.encode();
    u->force_query = false;
    if (u->path.empty()) {
      u->path = "/";
      u->raw_path.clear();
    }
    return u->str();
  }
  std::string base = no_trailing_slash(a);
  base += base.find('?') == std::string::npos ? "/?" : "&";
  return base + "utm_source=" + util::query_escape(src);
}

// The second hub is chosen when the lower-cased code is "kolvane" or starts with "ko", or when the
// lower-cased address contains the second brand's host. Otherwise the first hub is chosen. A blank
// code leaves the stored code as it was, but the hub is overwritten on every call.
void SetOfficialBrand(const std::string& product_code, const std::string& brand_address) {
  std::string code = to_lower(trim(product_code));
  std::string addr = to_lower(no_trailing_slash(trim(brand_address)));
  bool second = code == "kolvane" || code.starts_with("ko") ||
                addr.find(to_lower(build::kBrand2Host)) != std::string::npos;
  auto& h = hub_choice();
  std::unique_lock lock(h.mu);
  if (!code.empty()) h.code = code;
  h.hub = second ? build::kHub2URL : build::kHub1URL;
}

// Precedence runs in this order: a non-blank build-time override, then the hub chosen by
// SetOfficialBrand, then the brand URL. Before SetOfficialBrand has run, the brand URL is used.
std::string officialHubBaseURL() {
  const auto& s = active_brand().settings();
  std::string o = no_trailing_slash(trim(s.hub_override));
  if (!o.empty()) return o;
  auto& h = hub_choice();
  std::shared_lock lock(h.mu);
  if (!h.hub.empty()) return h.hub;
  return active_brand().GetBrandURL();
}

std::string configured_product_code() {
  auto& h = hub_choice();
  std::shared_lock lock(h.mu);
  return h.code;
}

}  // namespace zb::core
