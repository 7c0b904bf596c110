#pragma once
// Which addresses a download may reach. Files fetched from addresses that an outside service
// hands out (software packages, IP-geolocation data) must never be fetched from this machine,
// its networks or any other address that is not a public unicast address; the policy judges a
// URL before each request and each redirect, and the address actually connected to.
//
// - Only http and https URLs with a host are accepted.
// - A host on the allow-list (lower case, without port or brackets) is accepted as it is and
//   its connections are not judged (the operator's own hub may live on a private network).
// - "localhost" and names ending in ".localhost" are refused.
// - An IP literal is refused when special (ip_is_special); any other name is resolved and
//   refused when it resolves to nothing or to any special address.
//
// The resolver and the special-address test are members so test programs can reach servers on
// loopback: nothing outside a test sets them (no configuration key, no environment variable).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/ipnet.h"
#include "util/url.h"

namespace zb::util {

// True for every address that is not a public unicast address: unspecified, loopback, private,
// shared (CGNAT 100.64.0.0/10), link-local, "this network" 0.0.0.0/8, IETF protocol blocks,
// documentation, benchmarking, 6to4 relay anycast, multicast, reserved 240.0.0.0/4 and the
// broadcast address; for IPv6 anything outside 2000::/3, unique-local, site-local, multicast,
// documentation (2001:db8::/32, 3fff::/20), the IETF block 2001::/23, and the local-use NAT64
// prefix 64:ff9b:1::/48. Forms that carry an IPv4 address are judged by it: IPv4-mapped
// (::ffff:0:0/96), IPv4-compatible (::/96), NAT64 (64:ff9b::/96), 6to4 (2002::/16) and Teredo
// (2001::/32, by its server and its client address).
bool ip_is_special(const IPAddr& a);

// The addresses a name resolves to (getaddrinfo, both families); an error when none.
Result<std::vector<IPAddr>> resolve_host(const std::string& host);

struct AddressPolicy {
  std::vector<std::string> allowed_hosts;  // lower case, compared exactly

  // Seams for test programs (see the header comment).
  std::function<Result<std::vector<IPAddr>>(const std::string& host)> resolve = resolve_host;
  std::function<bool(const IPAddr&)> special = ip_is_special;

  bool host_allowed(std::string_view host) const;  // on the allow-list

  // The URL may be fetched. On success, when the host is not allow-listed and is a name, the
  // addresses it was judged by (a client pins its connection to them).
  Result<std::vector<IPAddr>> check_url(std::string_view url) const;

  // A connection to address a for host may be opened.
  bool connect_allowed(std::string_view host, const IPAddr& a) const;
};

// The host of a URL as the policy compares it: without port and brackets, in lower case; empty
// when the URL does not parse.
std::string policy_host(std::string_view url);

}  // namespace zb::util
