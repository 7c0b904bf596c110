/*
 * Bounds each client's daily spend of an owner's events. spend() reads the block's and the
 * prefix's counters under the key "owner prefix", checks both against quota_block_share(cap), and
 * records the events on success. owners_of_ lists the owners of each block, and held_ counts
 * blocks per client, so make_room() can drop one block counter when the table is full. A new UTC
 * day clears everything before the next spend.
 */
#include "pipeline/intake/collect_share.h"

#include <algorithm>

namespace zb::pipeline {

namespace {

std::string owner_prefix(int64_t owner, const std::string& prefix) {
  return std::to_string(owner) + " " + prefix;
}

}  // namespace

int64_t quota_block_share(int64_t cap) {
  if (cap <= 0) return 0;
  // Integer division: cap 100000 gives 1562, while cap 6400 gives 100 and is raised to the floor
  // of 200.
  return std::max(kQuotaShareFloor, cap / kQuotaShareParts);
}

void QuotaShares::start_day(int64_t now) {
  const int64_t day = now / 86400;
  // Any change of day number clears every counter, whether the clock moved forward or back.
  if (day == day_) return;
  day_ = day;
  forget();
}

void QuotaShares::forget() {
  owners_.clear();
  owners_of_.clear();
  held_ = util::ClientShares{};
}

// The heaviest prefix's heaviest block lets go of the counter of one of its owners.
void QuotaShares::make_room() {
  const util::ClientKey k = held_.heaviest();
  auto of = owners_of_.find(k.block);
  if (of == owners_of_.end() || of->second.empty()) return;
  // The owner added last for that block loses its counter, and the prefix's sum is left as it was.
  const int64_t owner = of->second.back();
  of->second.pop_back();
  if (of->second.empty()) owners_of_.erase(of);
  held_.remove(k);
  auto p = owners_.find(owner_prefix(owner, k.prefix));
  if (p == owners_.end()) return;
  p->second.blocks.erase(k.block);
  if (p->second.blocks.empty()) owners_.erase(p);
}

bool QuotaShares::spend(int64_t owner, const util::ClientKey& client, int64_t events, int64_t cap,
                        int64_t now) {
  const int64_t share = quota_block_share(cap);
  // A cap of 0 or less gives share 0, and a cap of 150 gives share 200 ≥ 150. Either way the
  // request passes and nothing is counted.
  if (share == 0 || share >= cap) return true;
  std::lock_guard lock(mu_);
  start_day(now);
  const std::string key = owner_prefix(owner, client.prefix);
  int64_t block_spent = 0, prefix_spent = 0;
  bool new_block = true;
  if (auto p = owners_.find(key); p != owners_.end()) {
    prefix_spent = p->second.spent;
    if (auto b = p->second.blocks.find(client.block); b != p->second.blocks.end()) {
      block_spent = b->second;
      new_block = false;
    }
  }
  // With share 1562, a block that has spent 1500 is refused 100 more (1600 > 1562), and the prefix
  // stops at 3124.
  if (block_spent + events > share || prefix_spent + events > share * kQuotaSharePrefixBlocks) return false;
  if (new_block) {
    if (held_.total() >= max_blocks_) make_room();
    held_.add(client);
    owners_of_[client.block].push_back(owner);
  }
  Prefix& entry = owners_[key];  // make_room may have let the prefix's entry go
  // prefix_spent was read before make_room, so a recreated entry keeps its earlier sum.
  entry.spent = prefix_spent + events;
  entry.blocks[client.block] = block_spent + events;
  return true;
}

void QuotaShares::give_back(int64_t owner, const util::ClientKey& client, int64_t events, int64_t now) {
  std::lock_guard lock(mu_);
  // Counters of another day are already gone, so nothing is given back.
  if (now / 86400 != day_) return;
  auto p = owners_.find(owner_prefix(owner, client.prefix));
  if (p == owners_.end()) return;
  // Clamped at 0, so giving back more than was spent cannot go negative.
  p->second.spent = std::max<int64_t>(0, p->second.spent - events);
  if (auto b = p->second.blocks.find(client.block); b != p->second.blocks.end())
    b->second = std::max<int64_t>(0, b->second - events);
}

size_t QuotaShares::blocks() const {
  std::lock_guard lock(mu_);
  return held_.total();
}

void QuotaShares::clear() {
  std::lock_guard lock(mu_);
  forget();
}

QuotaShares& collect_quota_shares() {
  static QuotaShares shares;
  return shares;
}

}  // namespace zb::pipeline
