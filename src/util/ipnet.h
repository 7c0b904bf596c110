#pragma once
// IP addresses and prefixes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb::util {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4 uses the first four bytes; IPv4-mapped IPv6 is read as v4

  std::string str() const;  // dotted decimal or canonical IPv6
  bool operator==(const IPAddr&) const = default;
};

// A plain address (no port, no brackets, no zone).
std::optional<IPAddr> ParseIP(std::string_view text);

// The address of a client address text (trimmed): "host:port", "[v6]:port", a bracketed IPv6
// address without a port, or a plain address; nothing when the text is no address.
std::optional<IPAddr> parse_client_ip(std::string_view text);
// Canonical address text ("203.0.113.5", "2001:db8::1") of a client address text, or "" when the
// text is no address.
std::string normalizeClientIP(std::string_view text);

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
  bool contains(const IPAddr& a) const;
};

// "10.0.0.0/8", "2001:db8::/32" or a single address (a full-length prefix).
std::optional<IPPrefix> ParsePrefix(std::string_view text);

// The unit of addresses one client holds, as the per-client bounds count them: an IPv4 address
// itself, an IPv6 address's /64 network ("2001:db8:1:2::/64"; one subscriber gets at least that
// much). One pair of enclosing brackets is ignored; text that is not an address stands for
// itself.
std::string client_block(std::string_view address);
// The wider network around a client block, the per-client bounds' second bound: an IPv4
// address's /24 ("203.0.113.0/24"), an IPv6 address's /48 ("2001:db8:1::/48"). Brackets and
// text that is not an address as client_block.
std::string client_prefix(std::string_view address);
// The same of a parsed address.
std::string client_block(const IPAddr& address);
std::string client_prefix(const IPAddr& address);

}  // namespace zb::util
