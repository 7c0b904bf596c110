#pragma once
// A queue shared fairly between clients: each client block's items wait in the order they came,
// and the blocks are served in turn, the prefixes (an IPv4 /24, an IPv6 /48) in turn and the
// blocks of a prefix in turn, so that a newcomer waits for at most one item of each other waiting
// prefix, never for a flood's whole backlog. What each block and prefix holds is counted
// (util::ClientShares), for the owner's bounds and for the choice of whose item gives way.
//
// Not locked: the owner's lock covers it.
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/client_shares.h"

namespace zb::util {

template <class T>
class FairQueue {
 public:
  struct Taken {
    ClientKey client;
    T item;
  };

  void push(const ClientKey& who, T item) {
    auto [b, made] = blocks_.try_emplace(who.block);
    Block& block = b->second;
    if (made) {
      block.client = who;
      auto [p, new_prefix] = prefixes_.try_emplace(who.prefix);
      if (new_prefix) p->second.turn = turns_.insert(turns_.end(), who.prefix);
      block.turn = p->second.turns.insert(p->second.turns.end(), who.block);
    }
    block.items.push_back(std::move(item));
    shares_.add(who);
  }

  // The next item in turn; the queue must not be empty. Whoever is served goes to the back of the
  // turns: the prefix among the prefixes, the block among its prefix's blocks.
  Taken pop() {
    Prefix& p = prefixes_.at(turns_.front());
    turns_.splice(turns_.end(), turns_, p.turn);
    Block& b = blocks_.at(p.turns.front());
    p.turns.splice(p.turns.end(), p.turns, b.turn);
    return take_out(b, true);
  }
  // The oldest, or the newest, item of a block that has items.
  Taken pop_oldest(const std::string& block) { return take_out(blocks_.at(block), true); }
  Taken pop_newest(const std::string& block) { return take_out(blocks_.at(block), false); }

  const ClientShares& shares() const { return shares_; }
  size_t size() const { return shares_.total(); }
  bool empty() const { return shares_.empty(); }

 private:
  struct Block {
    ClientKey client;
    std::deque<T> items;                    // the oldest first
    std::list<std::string>::iterator turn;  // in its prefix's turns
  };
  struct Prefix {
    std::list<std::string> turns;           // blocks with items, the next to be served first
    std::list<std::string>::iterator turn;  // in turns_
  };

  Taken take_out(Block& b, bool oldest) {
    Taken out{b.client, std::move(oldest ? b.items.front() : b.items.back())};
    if (oldest)
      b.items.pop_front();
    else
      b.items.pop_back();
    shares_.remove(b.client);
    if (!b.items.empty()) return out;
    // The block's last item: it leaves its prefix's turns, and an empty prefix leaves the turns.
    auto p = prefixes_.find(b.client.prefix);
    p->second.turns.erase(b.turn);
    if (p->second.turns.empty()) {
      turns_.erase(p->second.turn);
      prefixes_.erase(p);
    }
    blocks_.erase(out.client.block);
    return out;
  }

  std::unordered_map<std::string, Block> blocks_;
  std::unordered_map<std::string, Prefix> prefixes_;
  std::list<std::string> turns_;  // prefixes with items, the next to be served first
  ClientShares shares_;
};

}  // namespace zb::util
