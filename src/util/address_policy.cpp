/*
 * Decides whether an address is public by testing it against fixed IPv4 and IPv6 prefixes; IPv6
 * forms that embed an IPv4 address are judged by the embedded one. resolve_host turns a name into
 * a list of numeric addresses with no duplicates. AddressPolicy::check_url tests a URL in order:
 * scheme, host, allow-list, local name, IP literal, then resolution. It uses its resolve and
 * special members rather than calling the free functions directly, and connect_allowed later
 * judges the address actually connected to.
 */
#include "util/address_policy.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "util/strings.h"

namespace zb::util {

namespace {

bool in4(const uint8_t* b, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, int bits) {
  const uint8_t p[4] = {a0, a1, a2, a3};
  for (int i = 0; i < 4 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

bool v4_special(const uint8_t* b) {
  struct Range {
    uint8_t a, b, c, d;
    int bits;
  };
  static constexpr Range kSpecial[] = {
      {0, 0, 0, 0, 8},        // "this network"
      {10, 0, 0, 0, 8},       // private
      {100, 64, 0, 0, 10},    // shared address space (carrier-grade NAT)
      {127, 0, 0, 0, 8},      // loopback
      {169, 254, 0, 0, 16},   // link-local
      {172, 16, 0, 0, 12},    // private
      {192, 0, 0, 0, 24},     // IETF protocol assignments
      {192, 0, 2, 0, 24},     // documentation (TEST-NET-1)
      {192, 88, 99, 0, 24},   // 6to4 relay anycast
      {192, 168, 0, 0, 16},   // private
      {198, 18, 0, 0, 15},    // benchmarking
      {198, 51, 100, 0, 24},  // documentation (TEST-NET-2)
      {203, 0, 113, 0, 24},   // documentation (TEST-NET-3)
      {224, 0, 0, 0, 4},      // multicast
      {240, 0, 0, 0, 4},      // reserved, and the broadcast address
  };
  return std::any_of(std::begin(kSpecial), std::end(kSpecial),
                     [&](const Range& r) { return in4(b, r.a, r.b, r.c, r.d, r.bits); });
}

// Works like in4 for sixteen bytes. The listed bytes are compared under the mask, and any prefix
// bits past them must be zero. So {} with 96 means the first twelve bytes are all zero, and {0x20,
// 0x01, 0x00} with 23 ignores the lowest bit of the third byte.
bool prefix6(const std::array<uint8_t, 16>& b, std::initializer_list<uint8_t> p, int bits) {
  int i = 0;
  for (uint8_t byte : p) {
    if (bits <= 0) break;
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b[i] & mask) != (byte & mask)) return false;
    ++i;
    bits -= 8;
  }
  for (; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b[i] & mask) != 0) return false;
  }
  return true;
}

bool v6_special(const std::array<uint8_t, 16>& b) {
  // Forms that carry an IPv4 address: judged by it.
  if (prefix6(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return v4_special(b.data() + 12);
  if (prefix6(b, {}, 96)) return true;  // unspecified, loopback and the IPv4-compatible form
  if (prefix6(b, {0x00, 0x64, 0xff, 0x9b}, 96)) return v4_special(b.data() + 12);  // NAT64
  if (prefix6(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return true;           // local-use NAT64
  if (prefix6(b, {0x20, 0x02}, 16)) return v4_special(b.data() + 2);               // 6to4
  if (prefix6(b, {0x20, 0x01, 0x00, 0x00}, 32)) {                                  // Teredo
    uint8_t client[4];
    // The client address is stored with every bit inverted, so it is flipped back before being
    // judged; the server address sits unchanged in bytes 4 to 7.
    for (int i = 0; i < 4; ++i) client[i] = static_cast<uint8_t>(b[12 + i] ^ 0xff);
    return v4_special(b.data() + 4) || v4_special(client);
  }
  if ((b[0] & 0xe0) != 0x20) return true;                     // outside global unicast 2000::/3
  if (prefix6(b, {0x20, 0x01, 0x00}, 23)) return true;        // IETF protocol assignments
  if (prefix6(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return true;  // documentation
  if (prefix6(b, {0x3f, 0xff}, 20)) return true;              // documentation
  return false;
}

bool is_local_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

bool ip_is_special(const IPAddr& a) {
  return a.v4 ? v4_special(a.b.data()) : v6_special(a.b);
}

Result<std::vector<IPAddr>> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail("cannot resolve " + host + ": " + gai_strerror(rc));
  std::vector<IPAddr> out;
  char text[NI_MAXHOST];
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Each result is printed as numeric text and parsed back into an IPAddr. Entries that fail
    // either step are skipped rather than failing the whole lookup.
    if (getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string s = text;
    // A scoped IPv6 address prints with a "%zone" suffix, which is cut off before parsing.
    if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    auto ip = ParseIP(s);
    // The same address can appear in several results; only its first copy is kept.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return fail("cannot resolve " + host + ": no address");
  return out;
}

std::string policy_host(std::string_view url) {
  auto u = url_parse(trim(url));
  // An empty host never passes host_allowed, so a URL that does not parse matches no allow-list
  // entry.
  if (!u) return "";
  return to_lower(u->hostname());
}

bool AddressPolicy::host_allowed(std::string_view host) const {
  return !host.empty() && std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
}

Result<std::vector<IPAddr>> AddressPolicy::check_url(std::string_view url) const {
  auto u = url_parse(trim(url));
  if (!u) return fail("address does not parse");
  std::string scheme = to_lower(u->scheme);
  if (scheme != "http" && scheme != "https") return fail("only http and https addresses are fetched");
  std::string host = to_lower(u->hostname());
  if (host.empty()) return fail("address has no host");
  // Allow-listed hosts are accepted before the localhost test and without resolving. The empty
  // vector tells the caller there are no addresses to pin to.
  if (host_allowed(host)) return std::vector<IPAddr>{};
  if (is_local_name(host)) return fail("address names this machine (" + host + ")");
  // The literal is judged through the special member, so a test program's replacement applies here
  // too. The literal itself is returned for pinning.
  if (auto ip = ParseIP(host)) {
    if (special(*ip)) return fail("address is not public (" + ip->str() + ")");
    return std::vector<IPAddr>{*ip};
  }
  // A name: letters, digits, hyphens, dots and underscores only (no zone or port left over).
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._") != std::string::npos)
    return fail("address has an invalid host name");
  auto addrs = resolve(host);
  if (!addrs) return std::unexpected(addrs.error());
  // A replacement resolver may return an empty success, which is refused like a name that does not
  // resolve.
  if (addrs->empty()) return fail("cannot resolve " + host + ": no address");
  // Every address must be public, not just one, because the caller may connect to any of those
  // returned.
  for (const auto& a : *addrs)
    if (special(a)) return fail(host + " resolves to an address that is not public (" + a.str() + ")");
  return addrs;
}

bool AddressPolicy::connect_allowed(std::string_view host, const IPAddr& a) const {
  // The host is lower-cased here because allowed_hosts holds lower case and is compared exactly.
  // An allow-listed host may connect to any address; any other host only to a non-special one.
  return host_allowed(to_lower(host)) || !special(a);
}

}  // namespace zb::util
