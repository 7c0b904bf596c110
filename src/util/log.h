#pragma once
// The process logger: one line per call on standard error, prefixed with the local date and
// time ("2006/01/02 15:04:05 "). Lines are written whole under a lock.
#include <exception>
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

// Tests capture the log by swapping the sink; the sink gets whole lines without newline.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);  // nullptr restores standard error

}  // namespace zb::util
