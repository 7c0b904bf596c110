#pragma once
// A round-robin TCP balancer on a loopback port, as a simple load balancer in front of several
// servers runs: each accepted connection goes to the next backend in turn, and bytes are copied
// both ways until either side closes. Stops (and closes every connection) when it goes.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zb::test {

class TcpBalancer {
 public:
  explicit TcpBalancer(std::vector<uint16_t> backends);
  ~TcpBalancer();
  TcpBalancer(const TcpBalancer&) = delete;
  TcpBalancer& operator=(const TcpBalancer&) = delete;

  uint16_t port() const { return port_; }
  // Connections handed to each backend so far, in the order of the constructor's list.
  std::vector<int> handed() const;

 private:
  void accept_loop();
  void pump(int client, int backend);

  std::vector<uint16_t> backends_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> handed_;
  size_t next_ = 0;
};

}  // namespace zb::test
