#pragma once
// A gate that opens at most once per interval: the first call is due, later calls are due once
// `now` has moved at least the interval past the last due time. Thread-safe.
#include <cstdint>
#include <mutex>

namespace zb::pipeline {

class IntervalGate {
 public:
  explicit IntervalGate(int64_t every_seconds) : every_(every_seconds) {}

  bool due(int64_t now) {
    std::lock_guard lock(mu_);
    if (now - last_due_ < every_) return false;
    last_due_ = now;
    return true;
  }

 private:
  const int64_t every_;
  std::mutex mu_;
  int64_t last_due_ = 0;
};

}  // namespace zb::pipeline
