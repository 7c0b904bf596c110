// The download address policy: the special-address list (every reserved range, and the forms
// that carry an IPv4 address), and URLs by scheme, host name, literal and resolved address.
#include "util/address_policy.h"

#include <gtest/gtest.h>

#include <map>

namespace zb::util {
namespace {

TEST(AddressPolicy, SpecialAddresses) {
  struct Case {
    const char* ip;
    bool special;
  };
  const Case cases[] = {
      // IPv4
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.1.1.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"192.88.99.1", true},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"93.184.215.14", false},
      {"11.0.0.1", false},
      {"172.15.255.255", false},
      {"192.169.0.1", false},
      // IPv6
      {"::", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::8.8.8.8", true},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::808:808", true},
      {"2002:7f00:1::", true},
      {"2002:c0a8:101::1", true},
      {"2002:808:808::1", false},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},   // Teredo, client 192.0.2.45
      {"2001:0:4136:e378::80ff:fffe", true},            // Teredo, client 127.0.0.1
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", true},       // Teredo, server 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // Teredo, both public
      {"2001:db8::1", true},
      {"3fff::1", true},
      {"2001:2::1", true},
      {"2001:10::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"ff32::1", true},
      {"100::1", true},
      {"5f00::1", true},
      {"4000::1", true},
      {"2606:4700:4700::1111", false},
      {"2a00:1450:4001::200e", false},
      {"2001:4860::8888", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(ip_is_special(*ip), c.special) << c.ip;
  }
}

// Builds a policy whose resolver is a fixed table, so no test touches real DNS. The allow-list
// holds a name and a private literal. A name missing from the table fails to resolve, and
// empty.test resolves to no addresses at all.
AddressPolicy table_policy() {
  AddressPolicy p;
  p.allowed_hosts = {"hub.example.com", "10.0.0.5"};
  p.resolve = [](const std::string& host) -> Result<std::vector<IPAddr>> {
    static const std::map<std::string, std::vector<std::string>> names = {
        {"public.test", {"93.184.215.14"}},    {"public6.test", {"2606:4700:4700::1111", "8.8.4.4"}},
        {"private.test", {"192.168.1.10"}},    {"mixed.test", {"93.184.215.14", "10.0.0.1"}},
        {"mapped.test", {"::ffff:127.0.0.1"}}, {"empty.test", {}},
    };
    auto it = names.find(host);
    if (it == names.end()) return fail("no such host");
    std::vector<IPAddr> out;
    // Dereferencing ParseIP without a check relies on every address in the table above being well
    // formed.
    for (const auto& s : it->second) out.push_back(*ParseIP(s));
    return out;
  };
  return p;
}

// An http or https URL is allowed when its host is on the allow-list, or when it resolves to at
// least one address and none is special. Scheme and host compare case-insensitively, a port does
// not affect the allow-list match, and surrounding spaces are trimmed.
TEST(AddressPolicy, Urls) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // mixed.test has one public and one private address and is refused, so a single special address
  // is enough to reject the host. empty.test and unknown.test show that no addresses and a failed
  // lookup are refused too.
  const Case cases[] = {
      {"https://hub.example.com/p.zip", true},  // allow-listed, never resolved
      {"https://HUB.example.com:8443/p.zip", true},
      {"http://10.0.0.5/p.zip", true},  // the hub's own host on a private network
      {"  https://public.test/p.zip  ", true},
      {"HTTPS://Public.TEST/p.zip", true},
      {"https://public6.test/p.zip", true},
      {"https://8.8.8.8/p.zip", true},
      {"https://[2606:4700:4700::1111]/p.zip", true},
      {"ftp://public.test/p.zip", false},
      {"file:///etc/passwd", false},
      {"gopher://public.test/", false},
      {"https:///p.zip", false},
      {"not a url", false},
      {"", false},
      {"https://localhost/p.zip", false},
      {"https://a.b.localhost/p.zip", false},
      {"https://private.test/p.zip", false},
      {"https://mixed.test/p.zip", false},
      {"https://mapped.test/p.zip", false},
      {"https://empty.test/p.zip", false},
      {"https://unknown.test/p.zip", false},
      {"https://127.0.0.1/p.zip", false},
      {"https://[::1]/p.zip", false},
      {"https://[::ffff:127.0.0.1]:8443/p.zip", false},
      {"https://[::ffff:a00:5]/p.zip", false},  // 10.0.0.5 in IPv6 form is not the listed text
      {"http://169.254.169.254/latest/meta-data/", false},
      {"http://100.64.1.1/", false},
      {"http://[fe80::1%25eth0]/", false},
      {"http://[64:ff9b::a00:1]/", false},
      {"http://[2002:7f00:1::]/", false},
  };
  // has_value() is the verdict; any error text is not inspected here.
  AddressPolicy p = table_policy();
  for (const auto& c : cases) EXPECT_EQ(p.check_url(c.url).has_value(), c.allowed) << c.url;
}

// Numeric host forms that the system resolver reads as addresses are judged by the address.
TEST(AddressPolicy, NumericHostFormsResolveToSpecialAddresses) {
  // This policy sets no resolver of its own, so these hosts go through its default handling.
  AddressPolicy p;
  for (const char* url : {"http://2130706433/", "http://0x7f.1/", "http://127.1/", "http://017700000001/",
                          "http://0/", "http://0x0a000001/"})
    EXPECT_FALSE(p.check_url(url).has_value()) << url;
}

// On success check_url returns the addresses it judged, in the resolver's order, so the caller can
// connect to exactly those. An allow-listed host returns none, because it was never resolved.
TEST(AddressPolicy, ResolvedAddressesAreReturnedForPinning) {
  AddressPolicy p = table_policy();
  auto pinned = p.check_url("https://public6.test/p.zip");
  ASSERT_TRUE(pinned) << pinned.error().message;
  ASSERT_EQ(pinned->size(), 2u);
  EXPECT_EQ((*pinned)[0].str(), "2606:4700:4700::1111");
  auto listed = p.check_url("https://hub.example.com/p.zip");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());  // an allow-listed host is connected as it resolves
}

TEST(AddressPolicy, ConnectionsToSpecialAddressesAreRefusedExceptForListedHosts) {
  AddressPolicy p = table_policy();
  EXPECT_FALSE(p.connect_allowed("public.test", *ParseIP("127.0.0.1")));
  EXPECT_TRUE(p.connect_allowed("public.test", *ParseIP("93.184.215.14")));
  EXPECT_TRUE(p.connect_allowed("hub.example.com", *ParseIP("192.168.3.4")));
}

}  // namespace
}  // namespace zb::util
