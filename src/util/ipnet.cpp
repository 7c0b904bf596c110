/*
 * Parses and prints IPv4 and IPv6 addresses and prefixes, and reduces client addresses to
 * networks. ParseIP stores an IPv4-mapped IPv6 address as the plain IPv4 address. As a result,
 * str, contains and the network helpers see one form for both. parse_client_ip strips a port or
 * brackets first.
 */
#include "util/ipnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/strings.h"

namespace zb::util {

namespace {

// Splits "host:port" or "[host]:port" the way a socket address is written; nothing when the
// text is not of that form.
bool split_host_port(std::string_view s, std::string_view& host) {
  // A bracketed host must be followed directly by ":". For "[::1]" with no port, this returns
  // false and the caller strips the brackets.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = s.substr(0, colon);
  return true;
}

}  // namespace

std::optional<IPAddr> parse_client_ip(std::string_view text) {
  std::string_view s = trim_view(text);
  if (s.empty()) return std::nullopt;
  std::string_view host;
  if (!split_host_port(s, host)) {
    host = s;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  return ParseIP(host);
}

std::string normalizeClientIP(std::string_view text) {
  auto ip = parse_client_ip(text);
  return ip ? ip->str() : "";
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // inet_pton needs a NUL-terminated string, and a string_view is not one.
  std::string s(text);
  IPAddr out;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.v4 = true;
    std::memcpy(out.b.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(out.b.data(), &a6, 16);
  // A ::ffff:a.b.c.d address has its last four bytes moved to the front and the rest zeroed, so it
  // equals the plain IPv4 address.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.b.data(), mapped, 12) == 0) {
    out.v4 = true;
    std::memmove(out.b.data(), out.b.data() + 12, 4);
    std::memset(out.b.data() + 4, 0, 12);
  }
  return out;
}

std::string IPAddr::str() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  std::string_view t = util::trim_view(text);
  size_t slash = t.find('/');
  // With no slash, substr takes the whole text and the prefix is full length.
  auto addr = ParseIP(t.substr(0, slash));
  if (!addr) return std::nullopt;
  int max = addr->v4 ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    auto n = util::parse_int64(t.substr(slash + 1));
    if (!n || *n < 0 || *n > max) return std::nullopt;
    bits = static_cast<int>(*n);
  }
  return IPPrefix{*addr, bits};
}

bool IPPrefix::contains(const IPAddr& a) const {
  if (a.v4 != addr.v4) return false;
  // Whole bytes are compared first, then the partial byte under a mask. Example: 20 bits gives
  // full 2, rest 4, mask 0xF0. At 32 or 128 bits, rest is 0 and no byte past the address is read.
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.b.data(), addr.b.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.b[full] & mask) == (addr.b[full] & mask);
}

namespace {

// The address's network of v4_bits or v6_bits as "<network>/<bits>" (a full-length IPv4 network
// as the bare address).
std::string network_of(IPAddr ip, int v4_bits, int v6_bits) {
  const int bits = ip.v4 ? v4_bits : v6_bits;
  std::fill(ip.b.begin() + bits / 8, ip.b.begin() + (ip.v4 ? 4 : 16), 0);
  if (ip.v4 && bits == 32) return ip.str();
  return ip.str() + "/" + std::to_string(bits);
}

// Likewise of an address text; text that is no address stands for itself.
std::string network_of(std::string_view address, int v4_bits, int v6_bits) {
  std::string_view a = address;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  auto ip = ParseIP(a);
  // A text that is no address is returned unchanged, brackets included.
  if (!ip) return std::string(address);
  return network_of(*ip, v4_bits, v6_bits);
}

}  // namespace

// IPv4 keeps the full address; IPv6 is cut to its /64.
std::string client_block(std::string_view address) {
  return network_of(address, 32, 64);
}

// Wider groups: /24 for IPv4, /48 for IPv6.
std::string client_prefix(std::string_view address) {
  return network_of(address, 24, 48);
}

std::string client_block(const IPAddr& address) {
  return network_of(address, 32, 64);
}

std::string client_prefix(const IPAddr& address) {
  return network_of(address, 24, 48);
}

}  // namespace zb::util
