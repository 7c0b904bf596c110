#pragma once
// Captures the process log (util::logf) for the lifetime of the object: the lines written meanwhile
// from any thread, without their date prefix. One capture at a time.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zb::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // restores standard error
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines that contain the text.
  size_t count(std::string_view text) const;
  void clear();
};

}  // namespace zb::test
