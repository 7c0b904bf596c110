#pragma once
// The process logger: one line per call on standard error, prefixed with the local date and
// time ("2006/01/02 15:04:05 "). Lines are written whole under a lock.
#include <string_view>

#include "util/format.h"

namespace zb::util {

void log_line(std::string_view line);

template <class... A>
void logf(std::string_view format, A&&... a) {
  log_line(util::sprintf(format, std::forward<A>(a)...));
}

// Tests capture the log by swapping the sink; the sink gets whole lines without newline.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);  // nullptr restores standard error

}  // namespace zb::util
