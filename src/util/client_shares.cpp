/*
 * Counts holdings per block and per prefix, keeping each prefix's blocks and all prefixes in sets
 * ordered heaviest first, so heaviest lookups read the first element. add and remove change counts
 * through reweigh. reweigh must see the old count to find the set entry it replaces.
 */
#include "util/client_shares.h"

namespace zb::util {

ClientKey client_key(std::string_view address) {
  return {client_block(address), client_prefix(address)};
}

ClientKey client_key(const IPAddr& address) {
  return {client_block(address), client_prefix(address)};
}

void ClientShares::reweigh(Weights& w, const std::string& name, const Held& h, size_t to) {
  // A Weight's position depends on n, so it is erased under the old count and reinserted with the
  // new one. A new count of 0 is not reinserted.
  if (h.n > 0) w.erase({h.n, h.since, name});
  if (to > 0) w.insert({to, h.since, name});
}

ClientShares::Held& ClientShares::entry(Held& h) {
  // Only a holder starting from nothing gets a new arrival stamp, so it keeps its place among ties
  // for as long as it holds anything.
  if (h.n == 0) h.since = ++arrivals_;
  return h;
}

void ClientShares::add(const ClientKey& k) {
  Held& b = entry(blocks_[k.block]);
  Prefix& p = prefixes_[k.prefix];
  entry(p.held);
  reweigh(p.blocks, k.block, b, b.n + 1);
  ++b.n;
  reweigh(by_prefix_, k.prefix, p.held, p.held.n + 1);
  ++p.held.n;
  ++total_;
}

void ClientShares::remove(const ClientKey& k) {
  auto b = blocks_.find(k.block);
  auto p = prefixes_.find(k.prefix);
  // The exact Weight must be in that prefix's set, so a block paired with a prefix it was not
  // added under is ignored.
  if (b == blocks_.end() || p == prefixes_.end() ||
      !p->second.blocks.contains({b->second.n, b->second.since, k.block}))
    return;
  reweigh(p->second.blocks, k.block, b->second, b->second.n - 1);
  // Emptied entries are dropped, so a later add stamps them anew as the latest arrivals.
  if (--b->second.n == 0) blocks_.erase(b);
  reweigh(by_prefix_, k.prefix, p->second.held, p->second.held.n - 1);
  if (--p->second.held.n == 0) prefixes_.erase(p);
  --total_;
}

size_t ClientShares::of_block(const std::string& block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() ? 0 : it->second.n;
}

size_t ClientShares::of_prefix(const std::string& prefix) const {
  auto it = prefixes_.find(prefix);
  return it == prefixes_.end() ? 0 : it->second.held.n;
}

ClientKey ClientShares::heaviest() const {
  if (by_prefix_.empty()) return {};
  const std::string& prefix = by_prefix_.begin()->name;
  return {heaviest_block(prefix), prefix};
}

std::string ClientShares::heaviest_block(const std::string& prefix) const {
  auto it = prefixes_.find(prefix);
  if (it == prefixes_.end() || it->second.blocks.empty()) return "";
  return it->second.blocks.begin()->name;
}

ClientKey ClientShares::heaviest_where(const std::function<bool(const std::string& block)>& pick,
                                       const std::string& prefix) const {
  auto first_of = [&](const std::string& name) -> ClientKey {
    auto it = prefixes_.find(name);
    if (it != prefixes_.end())
      for (const Weight& w : it->second.blocks)
        if (pick(w.name)) return {w.name, name};
    return {};
  };
  if (!prefix.empty()) return first_of(prefix);
  for (const Weight& w : by_prefix_)
    if (ClientKey k = first_of(w.name); !k.block.empty()) return k;
  return {};
}

}  // namespace zb::util
