// The counts of what clients hold, per client block and per network, and who holds the most.
#include "util/client_shares.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zb::util {
namespace {

TEST(ClientShares, CountsBlocksAndNetworksAndKnowsTheHeaviest) {
  ClientShares s;
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.heaviest().block, "");
  const ClientKey a = client_key("2001:db8:1:a::1"), a2 = client_key("[2001:db8:1:a::99]");
  const ClientKey b = client_key("2001:db8:1:b::1"), v4 = client_key("192.0.2.7");
  EXPECT_EQ(a.block, a2.block);
  EXPECT_EQ(a.prefix, "2001:db8:1::/48");
  EXPECT_EQ(v4.block, "192.0.2.7");
  EXPECT_EQ(v4.prefix, "192.0.2.0/24");
  s.add(v4);
  s.add(v4);
  s.add(a);
  s.add(a2);
  s.add(b);
  EXPECT_EQ(s.total(), 5u);
  EXPECT_EQ(s.of_block(a.block), 2u);
  EXPECT_EQ(s.of_prefix(a.prefix), 3u);
  EXPECT_EQ(s.heaviest().prefix, a.prefix);  // the network of three, not the block of two
  EXPECT_EQ(s.heaviest().block, a.block);
  EXPECT_EQ(s.heaviest_block(v4.prefix), v4.block);
  s.remove(a);
  s.remove(a);
  s.remove(a);  // more than was added: ignored
  EXPECT_EQ(s.of_block(a.block), 0u);
  EXPECT_EQ(s.heaviest().prefix, v4.prefix);
  EXPECT_EQ(s.heaviest_block(a.prefix), b.block);
  s.remove(b);
  s.remove(v4);
  s.remove(v4);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.heaviest_block(v4.prefix), "");
}

TEST(ClientShares, FindsTheHeaviestBlockThatAPredicateAccepts) {
  ClientShares s;
  const ClientKey a = client_key(*ParseIP("2001:db8:1:a::1")), b = client_key("2001:db8:1:b::1");
  const ClientKey c = client_key(*ParseIP("::ffff:192.0.2.7"));
  EXPECT_EQ(a.block, "2001:db8:1:a::/64");
  EXPECT_EQ(c.block, "192.0.2.7");
  EXPECT_EQ(c.prefix, "192.0.2.0/24");
  for (const ClientKey* k : {&a, &a, &a, &b, &c, &c}) s.add(*k);
  auto all = [](const std::string&) { return true; };
  auto but_a = [&](const std::string& block) { return block != a.block; };
  auto none = [](const std::string&) { return false; };
  EXPECT_EQ(s.heaviest_where(all).block, a.block);
  EXPECT_EQ(s.heaviest_where(but_a).block, b.block) << "the heaviest network first, then its blocks";
  EXPECT_EQ(s.heaviest_where(but_a, c.prefix).block, c.block);
  EXPECT_EQ(s.heaviest_where(none).block, "");
  EXPECT_EQ(s.heaviest_where(all, "198.51.100.0/24").block, "");
}

// Among equally heavy ones, the one that has held a share the longest comes first, however its
// address sorts: a network that lets go of everything and comes back is the newest again.
TEST(ClientShares, TiesGoToTheLongestHeldNotToHowAnAddressSorts) {
  const std::vector<std::string> orders[] = {
      {"9.9.1.1", "1.1.1.1", "5.5.5.5"},
      {"1.1.1.1", "9.9.1.1", "5.5.5.5"},
      {"2a01:4f8:1::1", "2000:0:1::1", "2001:db8:1::1"},
      {"2000:0:1::1", "2a01:4f8:1::1", "2001:db8:1::1"},
  };
  for (const auto& order : orders) {
    ClientShares s;
    for (const auto& a : order) s.add(client_key(a));
    EXPECT_EQ(s.heaviest().block, client_key(order[0]).block) << order[0];
    const ClientKey first = client_key(order[0]), second = client_key(order[1]);
    s.remove(first);
    s.add(first);
    EXPECT_EQ(s.heaviest().block, second.block) << order[0];
    auto all = [](const std::string&) { return true; };
    EXPECT_EQ(s.heaviest_where(all).block, second.block) << order[0];
    s.add(first);  // heavier now
    EXPECT_EQ(s.heaviest().block, first.block) << order[0];
  }
  // The blocks of one network likewise.
  for (const auto& [older, newer] :
       {std::pair{"192.0.2.200", "192.0.2.3"}, std::pair{"192.0.2.3", "192.0.2.200"}}) {
    ClientShares s;
    s.add(client_key(older));
    s.add(client_key(newer));
    EXPECT_EQ(s.heaviest_block("192.0.2.0/24"), older);
  }
}

}  // namespace
}  // namespace zb::util
