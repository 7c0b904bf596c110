/*
 * Tallies dropped batches per site under one mutex; log_due writes one line for each site that is
 * due and erases it, so a later drop starts a new tally.
 */
#include "pipeline/intake/dropped_batches.h"

#include "util/log.h"

namespace zb::pipeline {

void DroppedBatches::add(int64_t site_id, int64_t events, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Site& s = sites_[site_id];
  // The first drop of a tally starts its kDroppedAtMost window.
  if (s.batches == 0) s.first = now;
  ++s.batches;
  s.events += events;
  s.last = now;
}

void DroppedBatches::log_due(Clock::time_point now, bool all) {
  std::lock_guard lock(mu_);
  for (auto it = sites_.begin(); it != sites_.end();) {
    const Site& s = it->second;
    if (!all && now - s.last < kDroppedQuiet && now - s.first < kDroppedAtMost) {
      ++it;
      continue;
    }
    util::logf("[collect] batch dropped: site=%d batches=%d events=%d no longer collects", it->first,
               s.batches, s.events);
    it = sites_.erase(it);
  }
}

}  // namespace zb::pipeline
