#pragma once
// What one client may spend of a site owner's monthly events in a day, so that no client can end
// a month for the owner's real visitors: a client block (util::client_block) at most
// max(kQuotaShareFloor, cap / kQuotaShareParts) events a day, the wider prefix around it
// (util::client_prefix) at most kQuotaSharePrefixBlocks times that. At the default cap of 100,000
// that is 1,562 events a day for one block, under half the month over its 31 days; a cap at most
// the floor is not split (a client may spend it whole). An owner without a cap has no share.
// Counted in events, by the UTC day; a day's counters go at its end.
//
// The counters are bounded: at most max_blocks block counters in all; a full table lets a block
// of the prefix holding the most counters go (util::ClientShares), so a client with many blocks
// only pushes out its own, whose prefix counter stays and keeps bounding it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/client_shares.h"

namespace zb::pipeline {

inline constexpr int64_t kQuotaShareFloor = 200;
inline constexpr int64_t kQuotaShareParts = 64;
inline constexpr int64_t kQuotaSharePrefixBlocks = 2;
inline constexpr size_t kQuotaShareMaxBlocks = 100000;

// The events one block may spend of a cap in a day (0: no bound).
int64_t quota_block_share(int64_t cap);

class QuotaShares {
 public:
  explicit QuotaShares(size_t max_blocks = kQuotaShareMaxBlocks) : max_blocks_(max_blocks ? max_blocks : 1) {}

  // Takes `events` of the owner's day for the client when both its block and its prefix have
  // that much of their share left; otherwise takes nothing.
  bool spend(int64_t owner, const util::ClientKey& client, int64_t events, int64_t cap, int64_t now);
  // Gives back what spend took (a batch that was refused or not kept after all).
  void give_back(int64_t owner, const util::ClientKey& client, int64_t events, int64_t now);
  size_t blocks() const;
  void clear();

 private:
  struct Prefix {
    int64_t spent = 0;
    std::unordered_map<std::string, int64_t> blocks;  // spent by block
  };
  void start_day(int64_t now);
  void forget();
  void make_room();

  const size_t max_blocks_;
  mutable std::mutex mu_;
  int64_t day_ = 0;
  std::unordered_map<std::string, Prefix> owners_;                   // owner and prefix
  std::unordered_map<std::string, std::vector<int64_t>> owners_of_;  // block: its owners
  util::ClientShares held_;                                          // block counters per client
};

// The process-wide table.
QuotaShares& collect_quota_shares();

}  // namespace zb::pipeline
