#include "pipeline/intake/origins.h"

#include <algorithm>
#include <optional>

#include "util/strings.h"
#include "util/url.h"

namespace zb::pipeline {

namespace {

// A port as written after a host's colon: digits only, maybe none.
bool is_port_text(std::string_view port) {
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of "host:port" or "[v6]:port" (the port may be empty); nothing when the text does
// not split that way ("a:b:c", "[v6]" without a port, no colon at all).
std::optional<std::string_view> split_host_port(std::string_view hp) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (hp.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// The host of the text before the first "/", "?" or "#" (split as "host:port" when it holds a
// colon); nothing when that colon starts no port: "javascript:alert(1)" and "data:text/html,..."
// name a scheme, not a host.
std::optional<std::string_view> host_part(std::string_view s) {
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto host = split_host_port(s)) {
    const std::string_view port = s.substr(s.rfind(':') + 1);
    if (!is_port_text(port)) return std::nullopt;
    return *host;
  }
  return s;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ParseRequestHost(std::string_view value) {
  std::string_view s = util::trim_view(value);
  if (s.empty() || util::iequals(s, "null")) return "";
  s = trim_trailing_slashes(s);

  if (s.find("://") == std::string_view::npos) {
    auto host = host_part(s);
    if (!host || host->find('@') != std::string_view::npos) return "";
    s = *host;
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return util::to_lower(util::trim_view(s));
  }

  // A browser writes a host as it is; an escape in it ("a.example%3A.b.example") would be
  // decoded into a different host than the one the text names.
  const std::string_view authority = s.substr(s.find("://") + 3);
  if (authority.substr(0, authority.find_first_of("/?#")).find('%') != std::string_view::npos) return "";
  auto u = util::url_parse(s);
  if (!u || u->host.empty() || u->has_user) return "";
  return util::to_lower(util::trim_view(u->hostname()));
}

std::string NormalizeAllowHost(std::string_view entry) {
  std::string_view s = trim_trailing_slashes(util::trim_view(entry));
  if (s.starts_with("*.")) s.remove_prefix(2);
  return ParseRequestHost(s);
}

bool HostMatchesAllow(std::string_view host, std::string_view allowed) {
  const std::string h = util::to_lower(util::trim_view(host));
  const std::string a = util::to_lower(util::trim_view(allowed));
  if (h.empty() || a.empty()) return false;
  if (h == a) return true;
  return h.size() > a.size() && h.ends_with(a) && h[h.size() - a.size() - 1] == '.';
}

std::vector<std::string> site_allowed_hosts(const std::vector<std::string>& entries,
                                            std::string_view domain) {
  std::vector<std::string> hosts;
  auto add = [&hosts](std::string h) {
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
  };
  for (const auto& e : entries) add(NormalizeAllowHost(e));
  add(NormalizeAllowHost(domain));
  return hosts;
}

bool AnyHostAllowed(const std::vector<std::string>& candidates, const std::vector<std::string>& entries) {
  std::vector<std::string> allowed;
  allowed.reserve(entries.size());
  for (const auto& e : entries) {
    std::string h = NormalizeAllowHost(e);
    if (!h.empty()) allowed.push_back(std::move(h));
  }
  if (allowed.empty()) return false;
  for (const auto& c : candidates) {
    const std::string host = ParseRequestHost(c);
    if (host.empty()) continue;
    for (const auto& a : allowed) {
      if (HostMatchesAllow(host, a)) return true;
    }
  }
  return false;
}

}  // namespace zb::pipeline
