#pragma once
// What each client holds of a shared, bounded resource (codes in a store, places at a gate, keys
// of a limiter, a server's connections), counted per client block and per the wider prefix around it
// (util::client_block, util::client_prefix), with the heaviest of each at hand: a resource at one of its
// bounds lets the heaviest prefix, and in it the heaviest block, give way first, so that one client can fill
// its own share but never take everyone else's. Among equally heavy ones, the one that has held a share the
// longest comes first, so that who gives way never depends on how an address sorts.
//
// Not locked: the owner's lock covers it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/ipnet.h"

namespace zb::util {

struct ClientKey {
  std::string block;   // an IPv4 address, an IPv6 /64
  std::string prefix;  // an IPv4 /24, an IPv6 /48
};
// The key of a client address text (one pair of brackets ignored; text that is not an address
// stands for itself in both).
ClientKey client_key(std::string_view address);
ClientKey client_key(const IPAddr& address);

class ClientShares {
 public:
  void add(const ClientKey& k);
  // Removing what was never added is ignored.
  void remove(const ClientKey& k);

  size_t of_block(const std::string& block) const;
  size_t of_prefix(const std::string& prefix) const;
  size_t total() const { return total_; }
  bool empty() const { return total_ == 0; }
  // The prefix that holds the most, and in it the block that holds the most (ties: the one that has
  // held something the longest); nothing is held: an empty key.
  ClientKey heaviest() const;
  // The block of the prefix that holds the most; "" when the prefix holds nothing.
  std::string heaviest_block(const std::string& prefix) const;
  // The heaviest block for which `pick` holds: the prefixes heaviest first, and in each its
  // blocks heaviest first (only those of `prefix` when one is given); an empty key when none.
  ClientKey heaviest_where(const std::function<bool(const std::string& block)>& pick,
                           const std::string& prefix = "") const;

 private:
  // What a block or a prefix holds, and since when it holds anything (an order of arrival).
  struct Held {
    size_t n = 0;
    uint64_t since = 0;
  };
  struct Weight {
    size_t n;
    uint64_t since;
    std::string name;
    bool operator<(const Weight& o) const {  // the heaviest first, then the longest held
      if (n != o.n) return n > o.n;
      if (since != o.since) return since < o.since;
      return name < o.name;
    }
  };
  using Weights = std::set<Weight>;
  struct Prefix {
    Held held;
    Weights blocks;
  };
  static void reweigh(Weights& w, const std::string& name, const Held& h, size_t to);
  Held& entry(Held& h);

  std::unordered_map<std::string, Held> blocks_;
  std::unordered_map<std::string, Prefix> prefixes_;
  Weights by_prefix_;
  size_t total_ = 0;
  uint64_t arrivals_ = 0;
};

}  // namespace zb::util
