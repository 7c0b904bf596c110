/*
 * Writes log lines to standard error or to a swapped-in sink, and summarises repeated warnings by
 * kind. log_line stamps each line with the local time, ends it with a newline and writes it under
 * one process-wide mutex, so lines from different threads do not interleave. LogSummary keeps a
 * map of kinds whose window is running. Its write and flush work under mu_ and call log_line only
 * after releasing it. log_summary creates one instance on first use, along with a detached thread
 * that flushes it every window.
 */
#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // With a sink set, the raw line goes to it with no stamp and no newline.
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
  // write may accept fewer bytes than asked, so the loop continues from off. An error or a zero
  // return stops it and drops the rest.
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

namespace {

std::string left_out_line(std::string_view kind, size_t n) {
  std::string line(kind);
  line.append(" … and ").append(std::to_string(n)).append(" more in the last minute");
  return line;
}

}  // namespace

// A burst of 0 is raised to 1, so each kind gets at least one line per window.
LogSummary::LogSummary(size_t burst, Clock now) : burst_(burst ? burst : 1), now_(std::move(now)) {}

void LogSummary::write(std::string_view kind, std::string_view text) {
  std::string summary, line;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    auto it = kinds_.find(kind);
    // When the window has passed, the left-out count becomes a summary line and the entry restarts
    // at this call's time. With burst 5 and seven lines in a minute, five are written; the next
    // line after the minute first logs "kind … and 2 more in the last minute".
    if (it != kinds_.end() && now - it->second.start >= kLogSummaryWindow) {
      if (it->second.left_out > 0) summary = left_out_line(kind, it->second.left_out);
      it->second = Kind{now};
    }
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{now}).first;
    if (it->second.written >= burst_) {
      ++it->second.left_out;
    } else {
      ++it->second.written;
      line.append(kind).append(" ").append(text);
    }
  }
  // Logging after the lock is released keeps a slow write from blocking other callers; the summary
  // goes first so that it precedes the new line.
  if (!summary.empty()) log_line(summary);
  if (!line.empty()) log_line(line);
}

// Each kind whose window has passed is erased, so a silent kind leaves the map and its next line
// starts a fresh window.
void LogSummary::flush() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      if (now - it->second.start < kLogSummaryWindow) {
        ++it;
        continue;
      }
      if (it->second.left_out > 0) due.push_back(left_out_line(it->first, it->second.left_out));
      it = kinds_.erase(it);
    }
  }
  for (const auto& line : due) log_line(line);
}

LogSummary& log_summary() {
  // Made once and never destroyed: its task runs until the process ends.
  static LogSummary* summary = [] {
    auto* s = new LogSummary();
    std::thread([s] {
      for (;;) {
        std::this_thread::sleep_for(kLogSummaryWindow);
        // run_logged catches what flush throws, so the loop keeps running.
        run_logged("[log] summary", [s] { s->flush(); });
      }
    }).detach();
    return s;
  }();
  return *summary;
}

}  // namespace zb::util
