/*
 * Table tests fix how origin strings become bare lowercase hosts and how those hosts are checked
 * against an allow list. Request strings and allow entries are cleaned by separate parsers, a
 * single comparison decides one host against one entry, and AnyHostAllowed joins all three over
 * lists. Each case streams its input on failure, so the failing row is named.
 */
#include "pipeline/intake/origins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb::pipeline {
namespace {

// Empty output means the string is refused. User information, a missing host, a percent escape in
// the host, a non-numeric port, or a scheme without "//" each give "". Scheme, port, path, query
// and fragment are stripped, and IPv6 brackets are removed.
TEST(ParseRequestHost, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {" NuLL ", ""},
      {"https://A.Example:8443/path?x#y", "a.example"},
      {"https://a.example/", "a.example"},
      {"https://user:pw@a.example/", ""},  // user information
      {"https://:8080", ""},               // no host
      {"http://[2001:DB8::1]:8080/", "2001:db8::1"},
      {"a.example:8080/x", "a.example"},
      {"A.Example/some/path", "a.example"},
      {"a.example?x=1", "a.example"},
      {"user@a.example", ""},
      {"[::1]:80", "::1"},
      {"[::1]", "::1"},
      {"a.example///", "a.example"},
      // An escape in the host would be decoded into another host than the one written.
      {"https://a.example%3A.evil.example", ""},
      {"https://a.example%3a443/", ""},
      {"https://%61.example", ""},
      {"https://a.example/p%20q", "a.example"},  // escapes elsewhere are fine
      // A scheme without "//" names no host: its name is not taken for one.
      {"javascript:alert(1)", ""},
      {"\tjavascript:alert(document.domain)", ""},
      {"data:text/html,<script>alert(1)</script>", ""},
      {"mailto:owner@a.example", ""},
      {"a.example:80x", ""},
      {"a.example:", "a.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRequestHost(c.in), c.want) << c.in;
}

// Entries get the same cleaning of scheme, path, port, spaces and case, and a leading "*." is
// dropped. "*.example.com" thus stores as "example.com", which still admits subdomains through the
// label match.
TEST(NormalizeAllowHost, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"*.example.com", "example.com"},
      {"https://shop.example.com/path/", "shop.example.com"},
      {"  Example.COM/ ", "example.com"},
      {"example.com:8080", "example.com"},
      {"*.*.example.com", "*.example.com"},  // only one "*." is removed
      {"", ""},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAllowHost(c.in), c.want) << c.in;
}

// After trimming and lowercasing both sides, a host matches when it equals the entry or ends in
// "." plus the entry. That label boundary is why "badexample.com" fails.
TEST(HostMatchesAllow, Table) {
  struct Case {
    std::string host, allowed;
    bool want;
  } cases[] = {
      {"example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {" EXAMPLE.com ", "example.COM", true},
      {"badexample.com", "example.com", false},
      {"example.com", "a.example.com", false},
      {"", "example.com", false},
      {"example.com", " ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostMatchesAllow(c.host, c.allowed), c.want) << c.host << " vs " << c.allowed;
}

// True when some candidate's parsed host matches some normalized entry; empty candidates or only
// blank entries give false.
TEST(AnyHostAllowed, CandidatesAgainstEntries) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(AnyHostAllowed(V{"https://blog.example.com"}, V{"*.example.com"}));
  EXPECT_TRUE(AnyHostAllowed(V{"https://example.com"}, V{"*.example.com"}));
  EXPECT_TRUE(AnyHostAllowed(V{"https://shop.example.com"}, V{"https://shop.example.com/checkout"}));
  EXPECT_FALSE(AnyHostAllowed(V{"https://notexample.com"}, V{"example.com"}));
  EXPECT_FALSE(AnyHostAllowed(V{"https://example.com"}, V{"", "  ", "null"}));  // no usable entry
  EXPECT_FALSE(AnyHostAllowed(V{}, V{"example.com"}));
  // A candidate without a host is passed over; the next one decides.
  EXPECT_TRUE(AnyHostAllowed(V{"null", "https://x.example.com/page"}, V{"other.org", "example.com"}));
  EXPECT_FALSE(AnyHostAllowed(V{"https://u@example.com/"}, V{"example.com"}));
  EXPECT_FALSE(AnyHostAllowed(V{"https://example.com%3A.evil.example/"}, V{"example.com"}));
  EXPECT_FALSE(AnyHostAllowed(V{"https://example.com%3a8443"}, V{"example.com"}));
}

}  // namespace
}  // namespace zb::pipeline
