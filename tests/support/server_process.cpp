/*
 * Starts a server binary as a forked child whose stdout and stderr go to a temporary log file, and
 * lets a test wait on that log or on the child's exit. Both wait methods poll every 20 ms and reap
 * the child with WNOHANG. They record the result in exited_ and status_, which the destructor and
 * the other methods check so the child is reaped only once.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zb::test {

// Binding to port 0 makes the kernel pick a free ephemeral port, which getsockname reads back
// before the socket is closed.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& cwd) {
  char tmpl[] = "/tmp/zb-server-log-XXXXXX";
  int log_fd = ::mkstemp(tmpl);
  if (log_fd < 0) throw std::runtime_error("mkstemp");
  log_path_ = tmpl;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);                     // a group of its own, which a server that restarts itself stays in
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with a test that crashed
    ::dup2(log_fd, STDERR_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    // Exit code 126 marks a failed chdir and 127 a failed execv; wait_exit then returns that code.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also from this side, so the group exists before the constructor returns
  ::close(log_fd);
}

ServerProcess::~ServerProcess() {
  // The negative pid signals the whole process group. waitpid is skipped when a wait method
  // already reaped the child.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // the server and whatever it started in its place
  if (pid_ > 0 && !exited_) ::waitpid(pid_, &status_, 0);
  ::unlink(log_path_.c_str());
}

void ServerProcess::send_signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

std::string ServerProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServerProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    // Once the child has exited, the log is read one more time, because output written just before
    // the exit may have landed after the first read.
    if (exited_) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_ && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child killed by a signal has WIFEXITED false and so also yields nullopt. If wait_for_log
  // already reaped the child, the loop is skipped and the stored status is used.
  if (!exited_ || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

}  // namespace zb::test
