/*
 * Runs a round-robin loopback TCP balancer. The constructor binds an ephemeral port and starts an
 * accept thread, and each accepted client is connected to the next backend and given its own pump
 * thread that copies bytes both ways. The accept and pump loops poll with a 100 ms timeout so they
 * notice stopping_. The destructor sets stopping_, joins the acceptor and then joins every pump.
 */
#include "support/tcp_balancer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zb::test {

namespace {

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies what from has into to; false when from has ended or either side failed.
bool copy_some(int from, int to) {
  // Does one read of up to 16 KiB, then sends in a loop until every byte is out, since send may
  // accept only part. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpBalancer::TcpBalancer(std::vector<uint16_t> backends)
    : backends_(std::move(backends)), handed_(backends_.size(), 0) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("balancer: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("balancer: listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpBalancer::~TcpBalancer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

std::vector<int> TcpBalancer::handed() const {
  std::lock_guard lock(mu_);
  return handed_;
}

void TcpBalancer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // With three backends the clients go to 0, 1, 2, 0 and so on. next_ advances even when the
    // connect fails: that client is closed, handed_ does not count it, and the next client tries
    // the following backend.
    const size_t i = next_++ % backends_.size();
    const int backend = connect_loopback(backends_[i]);
    if (backend < 0) {
      ::close(client);  // as a balancer whose backend is down: the client sees the close
      continue;
    }
    ++handed_[i];
    pumps_.emplace_back([this, client, backend] { pump(client, backend); });
  }
}

void TcpBalancer::pump(int client, int backend) {
  pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
  while (!stopping_) {
    const int r = ::poll(p, 2, 100);
    if (r < 0) break;
    if (r == 0) continue;
    // POLLHUP and POLLERR also trigger a read, which then returns 0 or -1 and ends the pump.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !copy_some(client, backend)) break;
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !copy_some(backend, client)) break;
  }
  ::close(client);
  ::close(backend);
}

}  // namespace zb::test
