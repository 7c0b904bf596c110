/*
 * Routes the lines passed to the log sink into one shared, mutex-guarded vector for an instance's
 * lifetime: construction clears the vector and installs the sink, destruction removes it, and
 * readers work on copies taken under the same lock.
 */
#pragma once
// Captures the process log for one scope.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace zb::accounts::testing {

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mu());
    lines_().clear();
    util::set_log_sink(&sink);
  }
  ~LogCapture() { util::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu());
    return lines_();
  }
  size_t count(std::string_view text) const {
    // Searches a copy, so the lock is not held during matching; with lines "a x" and "b",
    // count("x") is 1.
    auto l = lines();
    return std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != s.npos; });
  }

 private:
  static std::mutex& mu() {
    // Function-local statics make every instance share one buffer, so constructing a second
    // capture clears the first's lines.
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines_() {
    static std::vector<std::string> v;
    return v;
  }
  static void sink(std::string_view line) {
    std::lock_guard lock(mu());
    lines_().emplace_back(line);
  }
};

}  // namespace zb::accounts::testing
