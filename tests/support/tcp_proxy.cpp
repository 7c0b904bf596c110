/*
 * Forwards loopback connections to one target port and can break them on purpose. While armed_ is
 * positive, a client chunk holding the COMMIT query is passed on, the server's answer is read and
 * dropped, and the connection is closed, so the client loses the link after the commit ran; cuts_
 * counts these. While hung_ is set, no pump moves data. open_ lists every live socket under mu_ so
 * cut_all and the destructor can shut them down.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace zb::test {

namespace {

// A COM_QUERY packet of the statement "COMMIT": command byte 3, then the text.
constexpr std::string_view kCommitQuery =
    "\x03"
    "COMMIT";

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
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(uint16_t target_port) : target_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Unlike the balancer, this constructor does not throw: if bind, listen or getsockname fails,
  // port_ stays 0.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 128) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Shutting down every open socket makes each pump's recv return at once. The listener is closed
  // only after the acceptor is joined, so it is never polled after close.
  cut_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  ::close(listener_);
}

void TcpProxy::cut_all() {
  std::lock_guard lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = connect_loopback(target_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    open_.push_back(client);
    open_.push_back(server);
    pumps_.emplace_back([this, client, server] { pump(client, server); });
  }
}

void TcpProxy::pump(int client, int server) {
  char buf[64 * 1024];
  bool cut = false;
  while (!stopping_ && !cut) {
    if (hung_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) break;
    if (p[0].revents) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      const bool commit =
          std::string_view(buf, static_cast<size_t>(n)).find(kCommitQuery) != std::string_view::npos;
      if (!write_all(server, buf, static_cast<size_t>(n))) break;
      // Claims one arm only while the count is positive. With armed_ at 1 and two pumps seeing
      // COMMIT together, one decrements it to 0 and cuts, while the other's failed exchange
      // reloads 0 and it forwards normally.
      int armed = commit ? armed_.load() : 0;
      while (armed > 0 && !armed_.compare_exchange_weak(armed, armed - 1)) {
      }
      if (armed > 0) {
        // The server's answer means the commit is done; it is read and dropped.
        pollfd s{server, POLLIN, 0};
        // Waits up to 30 s for the answer and reads it once, so the answer never reaches the
        // client.
        if (::poll(&s, 1, 30000) > 0 && ::recv(server, buf, sizeof buf, 0) <= 0) {
          // The server went first: the link is gone all the same.
        }
        ++cuts_;
        cut = true;
      }
    }
    if (!cut && p[1].revents) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(client, buf, static_cast<size_t>(n))) break;
    }
  }
  std::lock_guard lock(mu_);
  // The fds leave open_ before they are closed, so cut_all never shuts down a descriptor number
  // that may already have been handed out again.
  std::erase(open_, client);
  std::erase(open_, server);
  ::close(client);
  ::close(server);
}

}  // namespace zb::test
