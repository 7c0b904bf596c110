#pragma once
// Runs the real server binary in a child process for start-up tests: its standard error goes
// to a file the test reads. The child leads a process group of its own; the whole group is killed
// when the object goes, so a server that restarted itself (a new process in the same group,
// writing to the same log) goes too.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace zb::test {

// A loopback TCP port that was free a moment ago.
uint16_t free_port();

class ServerProcess {
 public:
  // Starts binary with args in the working directory cwd.
  ServerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the log holds text; false when the process ended or time ran out first.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = kPatience);
  // Waits for the process to end and returns its exit status (nothing on time-out or signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPatience);
  std::string log() const;
  // Sends a signal to the process (nothing once it has ended).
  void send_signal(int sig);

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace zb::test
