#include "util/client_shares.h"

namespace zb::util {

ClientKey client_key(std::string_view address) {
  return {client_block(address), client_prefix(address)};
}

ClientKey client_key(const IPAddr& address) {
  return {client_block(address), client_prefix(address)};
}

void ClientShares::reweigh(Weights& w, const std::string& name, size_t from, size_t to) {
  if (from > 0) w.erase({from, name});
  if (to > 0) w.emplace(to, name);
}

void ClientShares::add(const ClientKey& k) {
  size_t& b = blocks_[k.block];
  Prefix& p = prefixes_[k.prefix];
  reweigh(p.blocks, k.block, b, b + 1);
  ++b;
  reweigh(by_prefix_, k.prefix, p.n, p.n + 1);
  ++p.n;
  ++total_;
}

void ClientShares::remove(const ClientKey& k) {
  auto b = blocks_.find(k.block);
  auto p = prefixes_.find(k.prefix);
  if (b == blocks_.end() || p == prefixes_.end() || !p->second.blocks.contains({b->second, k.block})) return;
  reweigh(p->second.blocks, k.block, b->second, b->second - 1);
  if (--b->second == 0) blocks_.erase(b);
  reweigh(by_prefix_, k.prefix, p->second.n, p->second.n - 1);
  if (--p->second.n == 0) prefixes_.erase(p);
  --total_;
}

size_t ClientShares::of_block(const std::string& block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() ? 0 : it->second;
}

size_t ClientShares::of_prefix(const std::string& prefix) const {
  auto it = prefixes_.find(prefix);
  return it == prefixes_.end() ? 0 : it->second.n;
}

ClientKey ClientShares::heaviest() const {
  if (by_prefix_.empty()) return {};
  const std::string& prefix = by_prefix_.begin()->second;
  return {heaviest_block(prefix), prefix};
}

std::string ClientShares::heaviest_block(const std::string& prefix) const {
  auto it = prefixes_.find(prefix);
  if (it == prefixes_.end() || it->second.blocks.empty()) return "";
  return it->second.blocks.begin()->second;
}

ClientKey ClientShares::heaviest_where(const std::function<bool(const std::string& block)>& pick,
                                       const std::string& prefix) const {
  auto first_of = [&](const std::string& name) -> ClientKey {
    auto it = prefixes_.find(name);
    if (it != prefixes_.end())
      for (const auto& [n, block] : it->second.blocks)
        if (pick(block)) return {block, name};
    return {};
  };
  if (!prefix.empty()) return first_of(prefix);
  for (const auto& [n, name] : by_prefix_)
    if (ClientKey k = first_of(name); !k.block.empty()) return k;
  return {};
}

}  // namespace zb::util
