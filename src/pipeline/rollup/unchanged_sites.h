#pragma once
// Which sites a pass can leave alone: those whose roll-up inputs are as they were at their last
// complete roll-up in this process. A site's fingerprint for a pass holds, per stretch of the
// pass's window (each pass day; the hours before the oldest day that the hourly roll-up still
// covers; today without an end), the count, largest id and sum of ids of the site's event rows
// and of its session rows started in it: one index-only range read of (site_id, ts) per event
// table and one of (site_id, started_at). The sum changes with a late commit of a lower id and
// with a deleted row, which the count and largest id may hide together. Beside these, a text of
// what else the pass's rows follow: the zone the site was counted in, its heat sample rate and
// its live goals and funnels (ids and definitions).
//
// The fingerprint is read before the roll-up reads anything, and remembered only after the
// roll-up finished without a logged failure; so anything stored meanwhile shows as a change at
// the next pass. A site is unchanged when its text is the same, its hours start no earlier than
// the remembered ones, the session backfill is not due or ran with the remembered roll-up, and
// every stretch of the pass is remembered with the same figures (a pass with the two days before
// after one without them, or a new day, counts again). Days the pass closes or counts again are
// never skipped (the caller checks them).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/database.h"
#include "pipeline/rollup/site_pass.h"
#include "util/error.h"

namespace zb::pipeline {

struct SiteFingerprint {
  int64_t hourly_start = 0;
  bool backfilled = false;  // the roll-up it was read for ran the session backfill
  std::string settings;     // zone, heat sample rate, live goals and funnels
  // "e <event table>" or "s" (session rows), start and end (0: open) of a stretch -> its figures.
  std::map<std::string, std::string> stretches;
};

// The fingerprint of one site for a pass (plan.zone is the zone the pass counts it in).
Result<SiteFingerprint> read_site_fingerprint(db::Database& db, int64_t site_id, const SitePassPlan& plan);

// The remembered fingerprints of one aggregation worker; safe to share between its threads.
class UnchangedSites {
 public:
  // Whether the site's remembered roll-up still holds for a pass with this fingerprint.
  bool unchanged(int64_t site_id, const SiteFingerprint& now) const;
  void remember(int64_t site_id, SiteFingerprint fingerprint);
  void forget(int64_t site_id);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<int64_t, SiteFingerprint> sites_;
};

}  // namespace zb::pipeline
