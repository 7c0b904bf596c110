#pragma once
// The process logger: one line per call on standard error, prefixed with the local date and
// time ("2006/01/02 15:04:05 "). Lines are written whole under a lock.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/format.h"

namespace zb::util {

void log_line(std::string_view line);

template <class... A>
void logf(std::string_view format, A&&... a) {
  log_line(util::sprintf(format, std::forward<A>(a)...));
}

// Runs one piece of a background thread's work. What it throws is logged as "<what>: <text>"
// and the thread goes on (a throw out of a thread's function would end the process). True when
// the work returned normally.
template <class F>
bool run_logged(std::string_view what, F&& work) noexcept {
  std::string cause;
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    try {
      cause = e.what();
    } catch (...) {
    }
  } catch (...) {
    cause = "unknown exception";
  }
  try {
    std::string line(what);
    line.append(": ").append(cause);
    log_line(line);
  } catch (...) {  // no memory left even for the line
  }
  return false;
}

// Warnings that an outside request can cause, summarised per kind so that no client can fill
// the log: of each kind the first kLogBurst lines of a minute are written as "<kind> <text>",
// the rest are only counted, and once the minute is over one line
// "<kind> … and N more in the last minute" says how many were left out. The minute of a kind
// starts with its first line; the process-wide summary writes what is due every minute, and at
// the next line of the kind. The kind is the head of the line, a fixed text of the code
// ("[oauth] token exchange:"), never taken from a request, so the kinds are few.
inline constexpr size_t kLogBurst = 5;
inline constexpr std::chrono::seconds kLogSummaryWindow{60};

class LogSummary {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LogSummary(size_t burst = kLogBurst, Clock now = std::chrono::steady_clock::now);

  // Writes "<kind> <text>" or counts it.
  void write(std::string_view kind, std::string_view text);
  // Writes the summaries of the minutes that are over.
  void flush();

 private:
  struct Kind {
    std::chrono::steady_clock::time_point start;
    size_t written = 0;
    size_t left_out = 0;
  };
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;  // kinds with a minute running
  size_t burst_;
  Clock now_;
};

// The process-wide summary; the first call makes it and starts the task that flushes it.
LogSummary& log_summary();

// A summarised warning: util::logf's format after the kind.
template <class... A>
void warnf(std::string_view kind, std::string_view format, A&&... a) {
  log_summary().write(kind, util::sprintf(format, std::forward<A>(a)...));
}

// Tests capture the log by swapping the sink; the sink gets whole lines without newline.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);  // nullptr restores standard error

}  // namespace zb::util
