#pragma once
// Batches that the sites snapshot let in while the database was away are checked again before
// they are stored, and those of a site that no longer collects are dropped (collect_batch.cpp): a
// site paused during a long outage can have thousands of them. They are told one line per site,
// with the number of batches and events: once no batch of the site has been dropped for
// kDroppedQuiet, or once the first of them was dropped kDroppedAtMost ago (so a long stream of
// them is still told once a minute), and at the stop.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace zb::pipeline {

inline constexpr std::chrono::milliseconds kDroppedQuiet{5000};
inline constexpr std::chrono::milliseconds kDroppedAtMost{60000};

class DroppedBatches {
 public:
  using Clock = std::chrono::steady_clock;
  void add(int64_t site_id, int64_t events, Clock::time_point now = Clock::now());
  // Logs the lines that are due (every line when `all`).
  void log_due(Clock::time_point now = Clock::now(), bool all = false);
  void log_all() { log_due(Clock::now(), true); }

 private:
  struct Site {
    int64_t batches = 0, events = 0;
    Clock::time_point first{}, last{};
  };
  std::mutex mu_;
  std::map<int64_t, Site> sites_;
};

}  // namespace zb::pipeline
