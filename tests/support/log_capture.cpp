/*
 * Collects log lines in one process-wide vector behind one mutex while a LogCapture lives. The
 * constructor empties earlier lines before installing the sink, and the destructor removes the
 * sink, so captures must not overlap.
 */
#include "support/log_capture.h"

#include <mutex>

#include "util/log.h"

namespace zb::test {
namespace {

std::mutex mu;
std::vector<std::string> captured;  // guarded by mu

void sink(std::string_view line) {
  std::lock_guard lock(mu);
  captured.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
  clear();
  util::set_log_sink(&sink);
}

LogCapture::~LogCapture() {
  util::set_log_sink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu);
  return captured;
}

size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& l : captured) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(mu);
  captured.clear();
}

}  // namespace zb::test
