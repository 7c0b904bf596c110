/*
 * Judges package file names, joins them to the working directory, and extracts and compares their
 * versions. It also builds the download address policy and reads loosely typed JSON fields. The
 * name patterns are compiled once from the product code and shared by the complete and partial
 * tests, which the basename check, the safe join and directory scanning all rely on. Version
 * comparison splits each dotted version into numbers and compares them pairwise.
 */
#include "admin/hub/ota_names.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/brand.h"
#include "core/i18n.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::admin::hub {

namespace {

struct NamePatterns {
  RE2 complete;
  RE2 partial;
};

// Built once, the first time a name is judged (static initialisation is the run-once latch).
const NamePatterns& name_patterns() {
  // The product code is quoted, so any regex metacharacters in it match literally.
  static const NamePatterns p = [] {
    const std::string code = RE2::QuoteMeta(core::GetProductCode());
    return NamePatterns{RE2("^" + code + R"(-[0-9]+\.[0-9]+\.[0-9]+\.zip$)"),
                        RE2("^" + code + R"(-[0-9]+\.[0-9]+\.[0-9]+\.zip\.part$)")};
  }();
  return p;
}

void add_host(std::vector<std::string>& hosts, const std::string& address) {
  // An empty host is not added, and a host already present is skipped, so a hub and brand on the
  // same host appear once.
  std::string h = util::policy_host(address);
  if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
}

// The default text form of a JSON number: the shortest digits that read back as the same double,
// in exponent form ("1e+06", "1.5e-07") when the exponent is below -4 or at least 6.
std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form gives the shortest round-trip digits and the exponent that chooses the form:
  // 1500000 gives "1.5e+06" (exponent 6).
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string digits = std::to_string(std::abs(exp));
    // The exponent gets at least two digits, so 1e6 becomes "1e+06".
    if (digits.size() < 2) digits = "0" + digits;
    return sci.substr(0, e) + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  // Otherwise fixed form with the shortest digits: 0.001 gives "0.001" and 123456 gives "123456".
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::vector<std::string> officialOTAAllowedHosts() {
  std::vector<std::string> hosts;
  add_host(hosts, core::officialHubBaseURL());
  add_host(hosts, core::GetBrandURL());
  return hosts;
}

util::AddressPolicy ota_address_policy() {
  util::AddressPolicy p;
  p.allowed_hosts = officialOTAAllowedHosts();
  return p;
}

bool isAllowedOTAPackageURL(std::string_view address) {
  return ota_address_policy().check_url(address).has_value();
}

std::string filepathBaseSafe(std::string_view name) {
  std::string s(name);
  // Backslashes count as separators, so a Windows-style name also loses its directory part.
  std::replace(s.begin(), s.end(), '\\', '/');
  // The last segment as a path's base: trailing slashes are not a segment of their own.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  // The size guard keeps a lone "/" as it is, which otaAllowedBasename then refuses; "a/b/" gives
  // "b".
  if (slash != std::string::npos && s.size() > 1) s = s.substr(slash + 1);
  return util::trim(s);
}

bool ota_is_complete_name(std::string_view base) {
  return RE2::PartialMatch(re2::StringPiece(base.data(), base.size()), name_patterns().complete);
}

bool ota_is_partial_name(std::string_view base) {
  return RE2::PartialMatch(re2::StringPiece(base.data(), base.size()), name_patterns().partial);
}

bool otaAllowedBasename(std::string_view name) {
  std::string base = filepathBaseSafe(name);
  // An empty name, the root, or any name containing ".." is refused before the patterns are tried.
  if (base.empty() || base == "/" || base.find("..") != std::string::npos) return false;
  return ota_is_complete_name(base) || ota_is_partial_name(base);
}

Result<std::filesystem::path> otaSafeJoin(const std::filesystem::path& dir, std::string_view name) {
  std::string base = filepathBaseSafe(name);
  if (!otaAllowedBasename(base)) return fail(core::T("admin_ota_err_bad_name"));
  std::filesystem::path clean = dir.lexically_normal();
  // A directory written with a trailing slash normalises to an empty filename; taking its parent
  // makes the comparison below match the directory itself.
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  std::filesystem::path joined = (clean / base).lexically_normal();
  // The joined path must lie directly in dir, so a base that lands anywhere else after normalising
  // is refused.
  if (joined.parent_path() != clean) return fail(core::T("admin_ota_err_bad_path"));
  return joined;
}

std::string defaultOTAFilenameFromURL(std::string_view address) {
  auto u = util::url_parse(address);
  if (!u) return "";
  std::string path = u->path;
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == ".") return "";
  return last;
}

std::string parseOTAVersionFromName(std::string_view name) {
  std::string base = filepathBaseSafe(name);
  // The suffixes are cut in this order so that ".zip.part" loses both: "P-1.2.3.zip.part" gives
  // "1.2.3" when P is the product code.
  if (base.ends_with(".part")) base.resize(base.size() - 5);
  if (base.ends_with(".zip")) base.resize(base.size() - 4);
  const std::string prefix = core::GetProductCode() + "-";
  if (!base.starts_with(prefix)) return "";
  return base.substr(prefix.size());
}

std::vector<int64_t> otaSemVerParts(std::string_view version) {
  std::string v = util::trim(version);
  // A leading "v" and then a leading "V" are removed, and anything after "-" or "+" is ignored, so
  // "v1.2.3-rc1" gives [1,2,3].
  if (v.starts_with("v")) v.erase(0, 1);
  if (v.starts_with("V")) v.erase(0, 1);
  if (size_t cut = v.find_first_of("-+"); cut != std::string::npos) v.resize(cut);
  // An empty version counts as [0], equal to "0" and "0.0".
  if (v.empty()) return {0};
  std::vector<int64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string piece = util::trim(
        std::string_view(v).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    size_t n = 0;
    while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
    int64_t value = 0;
    if (n > 0) {
      auto r = std::from_chars(piece.data(), piece.data() + n, value);
      if (r.ec != std::errc()) value = 0;
    }
    parts.push_back(value);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

int otaSemVerCompare(std::string_view a, std::string_view b) {
  auto pa = otaSemVerParts(a), pb = otaSemVerParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0"; parts compare as numbers, so "1.10" is
    // above "1.9".
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string jsonStringField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Every number, integers included, goes through double: 5 gives "5" and 1000000 gives "1e+06".
  if (it->is_number()) return number_text(it->get<double>());
  // Arrays and objects come back as their compact JSON text.
  return it->dump();
}

int64_t jsonInt64Field(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return 0;
  if (it->is_number_integer())
    return it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                    : it->get<int64_t>();
  if (it->is_number_float()) {
    // A float is truncated toward zero (2.9 gives 2, -2.9 gives -2). Values at or beyond ±2^63,
    // infinities included, are clamped, because casting such a double to int64 is undefined.
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  // Strings, booleans, null and containers all give 0, and a numeric string is not parsed.
  return 0;
}

}  // namespace zb::admin::hub
