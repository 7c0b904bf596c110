/*
 * Checks how a client address is reduced to a network block. client_block keeps an IPv4 address
 * whole and cuts IPv6 to its /64, while client_prefix widens these to a /24 or a /48. An
 * IPv4-mapped IPv6 address is treated as IPv4, brackets are stripped, and text that is not an
 * address comes back unchanged.
 */
#include "util/ipnet.h"

#include <gtest/gtest.h>

namespace zb::util {
namespace {

TEST(ClientBlock, IPv4ItselfIPv6ItsSlash64) {
  struct Case {
    const char* address;
    const char* block;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::7]", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(client_block(c.address), c.block) << c.address;
}

TEST(ClientPrefix, IPv4ItsSlash24IPv6ItsSlash48) {
  struct Case {
    const char* address;
    const char* prefix;
  } cases[] = {
      {"203.0.113.9", "203.0.113.0/24"},
      {"::ffff:203.0.113.9", "203.0.113.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1::/48"},
      {"[2001:db8:1:ffff::7]", "2001:db8:1::/48"},
      {"not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(client_prefix(c.address), c.prefix) << c.address;
}

}  // namespace
}  // namespace zb::util
