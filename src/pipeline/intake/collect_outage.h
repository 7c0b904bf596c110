#pragma once
// A database outage as the collection endpoint lives through it: one log line when it begins
// (with the failure that showed it) and one when it ends (how long it lasted, how many requests
// were refused, how many store attempts failed meanwhile), nothing for each refused request or
// retry in between. Accepted batches wait in the journal while it lasts.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "util/error.h"

namespace zb::pipeline {

class CollectOutage {
 public:
  // A store or a lookup met a database it cannot use.
  void failed(const Error& e);
  // A request answered 503 while the outage lasts.
  void refused();
  // A store or a lookup went through.
  void recovered();
  bool ongoing() const;

 private:
  mutable std::mutex mu_;
  bool on_ = false;
  std::chrono::steady_clock::time_point since_{};
  uint64_t refused_ = 0, failures_ = 0;
};

CollectOutage& collect_outage();

}  // namespace zb::pipeline
