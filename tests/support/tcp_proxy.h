#pragma once
// A TCP proxy on a loopback port in front of another loopback port, for tests of what a program
// does when its link to a server breaks. Each accepted connection gets its own connection to the
// target and a thread that copies bytes both ways. Armed with cut_after_commits(n), it cuts the
// next n links that carry a COMMIT statement of the MariaDB protocol right after the server has
// answered it, without passing the answer on: the transaction is committed, and the client only
// sees its connection lost. With hang(true) it passes nothing on, either way, until hang(false):
// a server that hangs (its process stopped), for the links open and those opened meanwhile.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zb::test {

class TcpProxy {
 public:
  explicit TcpProxy(uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }
  void cut_after_commits(int n) { armed_ += n; }
  // Links cut so far.
  int cuts() const { return cuts_; }
  // Cuts every open link at once.
  void cut_all();
  void hang(bool on) { hung_ = on; }

 private:
  void accept_loop();
  void pump(int client, int server);

  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> armed_{0};
  std::atomic<int> cuts_{0};
  std::atomic<bool> hung_{false};
  std::mutex mu_;
  std::vector<int> open_;  // descriptors of the open links (both ends)
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace zb::test
