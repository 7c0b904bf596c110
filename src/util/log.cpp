#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace zb::util {

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<LogSink>& sink() {
  static std::atomic<LogSink> s{nullptr};
  return s;
}

}  // namespace

void set_log_sink(LogSink s) {
  sink().store(s);
}

void log_line(std::string_view line) {
  if (LogSink s = sink().load()) {
    s(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(line.size() + 24);
  out.append(stamp).append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(log_mutex());
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace zb::util
