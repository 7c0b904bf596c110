/*
 * Keeps one database outage at a time under a mutex. failed() opens it with one log line,
 * refused() counts refusals only while it is open, and recovered() closes it with one summary line
 * and zeroes both counts. collect_outage() returns the one process-wide instance.
 */
#include "pipeline/intake/collect_outage.h"

#include "util/log.h"

namespace zb::pipeline {

void CollectOutage::failed(const Error& e) {
  std::lock_guard lock(mu_);
  ++failures_;
  // Failures after the first only add to the count and write no further line.
  if (on_) return;
  on_ = true;
  since_ = std::chrono::steady_clock::now();
  util::logf("[collect] database unavailable: %v; accepted batches wait in the journal", e.message);
}

void CollectOutage::refused() {
  std::lock_guard lock(mu_);
  if (on_) ++refused_;
}

void CollectOutage::recovered() {
  std::lock_guard lock(mu_);
  if (!on_) return;
  const auto lasted =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since_).count();
  util::logf("[collect] database available again after %d s: %d requests refused, %d store attempts failed",
             static_cast<int64_t>(lasted), refused_, failures_);
  on_ = false;
  refused_ = failures_ = 0;
}

bool CollectOutage::ongoing() const {
  std::lock_guard lock(mu_);
  return on_;
}

CollectOutage& collect_outage() {
  static CollectOutage o;
  return o;
}

}  // namespace zb::pipeline
