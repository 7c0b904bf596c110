/*
 * Test client that drives a server on this machine over one TCP socket and parses its HTTP/1.x
 * replies. HttpConnection writes whatever bytes it is given and gathers received bytes in buf_
 * through fill, which never waits past a deadline. read_reply takes one reply off the front of
 * buf_ and leaves any later bytes there, so pipelined replies come out in order across calls.
 * request chains format_request, send and read_reply, and skips interim 1xx replies. readable,
 * reset_by_peer and wait_closed inspect the connection without losing bytes a later read_reply
 * needs.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "util/strings.h"

namespace zb::test {

namespace {

// Header names are compared case-insensitively, so "content-length" counts as Content-Length when
// format_request decides what to add.
bool has(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (util::iequals(k, name)) return true;
  return false;
}

}  // namespace

// Returns the first match. When the header is absent it returns a function-local static empty
// string, so the returned reference stays valid after the call.
const std::string& HttpReply::header(std::string_view name) const {
  static const std::string empty;
  for (const auto& [k, v] : headers)
    if (util::iequals(k, name)) return v;
  return empty;
}

// Keeps every value in arrival order, such as several Set-Cookie lines.
std::vector<std::string> HttpReply::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (util::iequals(k, name)) out.push_back(v);
  return out;
}

bool HttpReply::has_header(std::string_view name) const {
  return has(headers, name);
}

namespace {

// Binds (from a local address, any port) or connects the socket.
int bind_or_connect(int fd, bool v6, const std::string& host, uint16_t port, bool bind) {
  // Generic over sockaddr_in and sockaddr_in6, so `sizeof a` passes the right address length for
  // each family.
  auto go = [&](auto& a) {
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    return bind ? ::bind(fd, sa, sizeof a) : ::connect(fd, sa, sizeof a);
  };
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    return go(a);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return go(a);
}

}  // namespace

HttpConnection::HttpConnection(uint16_t port, const std::string& host, std::chrono::milliseconds timeout,
                               const std::string& from)
    : timeout_(timeout) {
  bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Port 0 fixes only the source address; the kernel picks the source port.
  if (!from.empty() && bind_or_connect(fd_, v6, from, 0, true) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind to " + from + " failed");
  }
  int rc = bind_or_connect(fd_, v6, host, port, false);
  if (rc != 0) {
    ::close(fd_);
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + " failed");
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(std::string_view raw) {
  while (!raw.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process.
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void HttpConnection::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

// Does at most one recv, of up to 16384 bytes, per call. Only a recv result of 0 or an error sets
// eof_, and eof_ stays set, so later calls return false at once.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The extra millisecond makes up for duration_cast truncating: with 0.4 ms left, `left` is 0
    // and poll still waits 1 ms instead of returning at once.
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

Result<HttpReply> HttpConnection::read_reply(bool head) {
  // A single deadline covers the whole reply, headers and body together.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline))
      return fail(eof_ ? "connection closed before a reply" : "timed out waiting for a reply");
  }
  std::string head_text = buf_.substr(0, end);
  // Removes the header block and its 4-byte blank line; any body bytes and later pipelined replies
  // stay in buf_.
  buf_.erase(0, end + 4);
  HttpReply r;
  auto lines = util::split(head_text, "\r\n");
  const std::string& status = lines[0];
  // For "HTTP/1.1 200 OK" the code is at offsets 9 to 11 and the reason starts at 13; the
  // 12-character minimum guarantees the code's three characters exist.
  if (!status.starts_with("HTTP/1.") || status.size() < 12) return fail("bad status line: " + status);
  r.status = std::stoi(status.substr(9, 3));
  r.reason = status.size() > 13 ? status.substr(13) : "";
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) return fail("bad header line: " + lines[i]);
    r.headers.emplace_back(lines[i].substr(0, colon), util::trim(lines[i].substr(colon + 1)));
  }
  // These replies carry no body, and interim 1xx replies are returned to the caller as well.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (util::icontains(r.header("Transfer-Encoding"), "chunked")) {
    while (true) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return fail("incomplete chunked body");
      // The chunk size is hex, and stoul stops at the first non-hex character, so an extension
      // such as ";x" is ignored. For "1a\r\n" the size is 26, and the loop waits until the line,
      // 26 data bytes and the trailing CRLF are all buffered.
      size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      while (buf_.size() < eol + 2 + size + 2)
        if (!fill(deadline)) return fail("incomplete chunk");
      r.body.append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      // The zero chunk ends the body, having consumed exactly "0\r\n\r\n".
      if (size == 0) return r;
    }
  }
  if (r.has_header("Content-Length")) {
    size_t len = std::stoul(r.header("Content-Length"));
    while (buf_.size() < len)
      if (!fill(deadline)) return fail("incomplete body");
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  // With neither chunked encoding nor a length, the body is everything received until EOF or the
  // deadline.
  while (fill(deadline)) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// Buffered bytes or an already-seen EOF count as readable because read_reply can use them without
// new data. The zero timeout keeps poll from blocking.
bool HttpConnection::readable() const {
  pollfd p{fd_, POLLIN, 0};
  return !buf_.empty() || eof_ || ::poll(&p, 1, 0) > 0;
}

bool HttpConnection::reset_by_peer() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  // Reads the TCP state from the kernel instead of calling recv, so unread data stays queued. A
  // getsockopt failure yields false.
  return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

bool HttpConnection::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // fill's result is ignored on purpose: only eof_ ends the loop, and bytes that arrive are kept
    // in buf_.
    fill(deadline);
  }
  return true;
}

HttpConnection* first_answered(HttpConnection& a, HttpConnection& b) {
  if (!eventually([&] { return a.readable() || b.readable(); })) return nullptr;
  // When both connections are readable by this check, `a` wins.
  return a.readable() ? &a : &b;
}

std::string format_request(std::string_view method, std::string_view target, const HeaderList& headers,
                           std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // Host is added first and defaults to the loopback address; the caller's headers follow in their
  // given order.
  if (!has(headers, "Host")) out.append("Host: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // Adds Content-Length for any non-empty body, and for POST, PUT and PATCH even when the body is
  // empty ("Content-Length: 0"), unless the caller supplied a length or a transfer coding.
  if (!has(headers, "Content-Length") && !has(headers, "Transfer-Encoding") &&
      (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

Result<HttpReply> HttpConnection::request(std::string_view method, std::string_view target,
                                          const HeaderList& headers, std::string_view body) {
  if (!send(format_request(method, target, headers, body))) return fail("send failed");
  while (true) {
    // Only an exact "HEAD" marks the reply as bodiless. Errors and final replies are returned; 1xx
    // replies are skipped.
    auto r = read_reply(method == "HEAD");
    if (!r || r->status >= 200) return r;
  }
}

Result<HttpReply> http_request(uint16_t port, std::string_view method, std::string_view target,
                               const HeaderList& headers, std::string_view body) {
  // The connection closes when `c` is destroyed on return.
  HttpConnection c(port);
  return c.request(method, target, headers, body);
}

}  // namespace zb::test
