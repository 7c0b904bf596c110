/*
 * Turns SIGTERM and SIGINT into calls on an ordinary thread: the handler writes the signal number
 * as one byte to a pipe, and the thread reads it. The first signal runs on_stop, and later ones
 * run on_again. The pipe is file-wide, so only one StopSignal can be live at a time.
 */
#include "core/web/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/log.h"

namespace zb::core {

namespace {

// The pipe the handler writes to: [0] read by the thread, [1] written by the handler.
int stop_pipe[2] = {-1, -1};

void on_signal(int sig) {
  // errno is restored because write may change it under the code the signal interrupted.
  const int saved = errno;
  const auto byte = static_cast<uint8_t>(sig);
  [[maybe_unused]] auto n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGINT};
constexpr uint8_t kWake = 0;  // written by the destructor: no signal, the thread ends

}  // namespace

StopSignal::StopSignal(std::function<void(int)> on_stop, std::function<void(int)> on_again)
    : on_stop_(std::move(on_stop)), on_again_(std::move(on_again)) {
  // If the pipe fails, no handler is installed and no thread starts; the destructor then returns
  // at once.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    util::logf("[boot] stop signal pipe: %s", std::string(strerror(errno)));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
  thread_ = std::thread([this] { loop(); });
}

StopSignal::~StopSignal() {
  if (!thread_.joinable()) return;
  // Default handling comes back before the wake byte, so a signal after this ends the process
  // instead of writing to a closed pipe.
  for (int s : kSignals) ::signal(s, SIG_DFL);
  [[maybe_unused]] auto n = ::write(stop_pipe[1], &kWake, 1);
  thread_.join();
  ::close(stop_pipe[0]);
  ::close(stop_pipe[1]);
  stop_pipe[0] = stop_pipe[1] = -1;
}

void StopSignal::loop() {
  bool stopping = false;
  while (true) {
    uint8_t byte = 0;
    const ssize_t n = ::read(stop_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error, the end of the pipe, or the wake byte ends the thread.
    if (n != 1 || byte == kWake) return;
    if (!stopping) {
      stopping = true;
      if (on_stop_) util::run_logged("[boot] stop", [&] { on_stop_(byte); });
    } else if (on_again_) {
      util::run_logged("[boot] stop", [&] { on_again_(byte); });
    }
  }
}

}  // namespace zb::core
