#pragma once
// Host matching for the collection endpoint's origin check and for the allowed-host entries the
// site editor stores.
#include <string>
#include <string_view>
#include <vector>

namespace zb::pipeline {

// The bare lower-case host of an Origin or Referer value ("https://a.example:8080/x" ->
// "a.example"), or "" for "null", values with user information, an escape in the host and
// values without a host.
std::string ParseRequestHost(std::string_view value);
// An allowed-host entry reduced to a bare host; a leading "*." is dropped (subdomains are
// allowed anyway).
std::string NormalizeAllowHost(std::string_view entry);
// host equals allowed, or is a subdomain of it (compared trimmed and in lower case).
bool HostMatchesAllow(std::string_view host, std::string_view allowed);
// The site's allowed-host entries and its domain as bare hosts (NormalizeAllowHost), those that
// are none left out, each once.
std::vector<std::string> site_allowed_hosts(const std::vector<std::string>& entries, std::string_view domain);
// True when the host of one of the candidates (Origin, Referer) matches one of the entries.
bool AnyHostAllowed(const std::vector<std::string>& candidates, const std::vector<std::string>& entries);

}  // namespace zb::pipeline
