/*
 * Loopback HTTP server for tests. The constructor binds a kernel-chosen port and starts an
 * acceptor thread. The acceptor polls every 100 ms and gives each accepted connection its own
 * worker thread. A worker parses one request and records it in seen_. It looks up the route under
 * mu_, then builds the answer with the handler outside the lock. It writes the answer with
 * Connection: close, whole, in paced chunks, or stalled. Stalled and chunked sends end through the
 * shared stopping_ flag and the released_ flag with cv_, both set by the destructor.
 */
#include "support/hub/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "util/strings.h"

namespace zb::test {

namespace {

// Keeps sending until every byte is written; EINTR is retried, and any other failure or a
// zero-byte send returns false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Unlisted codes get a generic word, so the status line stays well formed.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

// N of "bytes=N-"; -1 when the header is absent or not of that form.
long long range_from(const std::string& v) {
  // "bytes=100-" gives 100 and "bytes=0-" gives 0. "bytes=-" is shorter than 8 characters and
  // "bytes=5-9" does not end in "-", so both give -1.
  if (!v.starts_with("bytes=") || !v.ends_with("-") || v.size() < 8) return -1;
  long long n = 0;
  for (char c : v.substr(6, v.size() - 7)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Returns a copy of the first match, with case ignored.
std::string HubRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::iequals(k, name)) return v;
  return "";
}

HubAnswer HubAnswer::json(std::string body, int status) {
  HubAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

HubAnswer HubAnswer::redirect(std::string location, int status) {
  HubAnswer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

HubAnswer file_answer(const HubRequest& r, const std::string& bytes, FileMode mode) {
  HubAnswer a;
  a.headers.emplace_back("Content-Type", "application/zip");
  std::string body = bytes;
  // XOR with a nonzero constant always changes the byte. This happens before range handling, so
  // partial answers also end with the altered byte; an empty file stays as it is.
  if (mode == FileMode::WrongBytes && !body.empty()) body.back() = static_cast<char>(body.back() ^ 0x5a);
  const long long from = range_from(r.header("Range"));
  const long long size = static_cast<long long>(body.size());
  if (from < 0 || mode == FileMode::IgnoreRange) {
    a.body = std::move(body);
    return a;
  }
  if (mode == FileMode::Refuse416 || from >= size) {
    a.status = 416;
    a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return a;
  }
  // For a 10-byte file and "bytes=4-", Range sends "bytes 4-9/10" and 6 bytes, while WrongOffset
  // sends "bytes 3-9/10" and 7 bytes. A request from 0 is the same in both modes.
  long long start = mode == FileMode::WrongOffset && from > 0 ? from - 1 : from;
  a.status = 206;
  a.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
                                              "/" + std::to_string(size));
  a.body = body.substr(static_cast<size_t>(start));
  return a;
}

FakeHub::FakeHub() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake hub: socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is left at 0, so the kernel chooses it; getsockname then reads the chosen port back
  // into port_.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("fake hub: bind");
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHub::~FakeHub() {
  // The order matters. Setting stopping_ and calling release wakes stalled and looping workers.
  // Joining the acceptor means no new worker can join workers_ during the swap. The workers are
  // joined after mu_ is released, because they take mu_ themselves.
  stopping_ = true;
  release();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

std::string FakeHub::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string FakeHub::url(std::string_view path) const {
  return origin() + std::string(path);
}

void FakeHub::route(const std::string& path, HubRoute r) {
  std::lock_guard lock(mu_);
  // Replaces any earlier route for the same path. serve copies the handler under the lock, so a
  // request already past that lookup keeps the old route.
  routes_[path] = std::move(r);
}

void FakeHub::file(const std::string& path, std::string bytes, FileMode mode) {
  route(path, [bytes = std::move(bytes), mode](const HubRequest& r) { return file_answer(r, bytes, mode); });
}

void FakeHub::trickle_file(const std::string& path, std::string bytes, size_t chunk,
                           std::chrono::milliseconds pause) {
  route(path, [bytes = std::move(bytes), chunk, pause](const HubRequest& r) {
    // The chunk size and pause are set on top of the normal Range answer, so partial requests
    // trickle as well.
    HubAnswer a = file_answer(r, bytes, FileMode::Range);
    a.chunk = chunk;
    a.pause = pause;
    return a;
  });
}

void FakeHub::stall_file(const std::string& path, std::string bytes, long long after) {
  route(path, [bytes = std::move(bytes), after](const HubRequest& r) {
    HubAnswer a = file_answer(r, bytes, FileMode::Range);
    a.stall_after = after;
    return a;
  });
}

std::vector<HubRequest> FakeHub::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int FakeHub::hits(std::string_view path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Matches the path exactly, without the query.
  for (const auto& r : seen_) n += r.path == path;
  return n;
}

void FakeHub::release() {
  {
    std::lock_guard lock(mu_);
    // released_ is never reset, so after release any later stall ends immediately as well.
    released_ = true;
  }
  cv_.notify_all();
}

void FakeHub::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The worker closes its own fd once serve returns; its thread is joined only by the
    // destructor.
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// Holds a stalled answer until it is released, the hub stops or the client goes away.
bool FakeHub::wait_released(int fd) {
  // Returns true on release or stop. Every 100 ms it checks the client socket: a recv of 0 or an
  // error means the client has gone and returns false, while a byte of data is discarded and the
  // wait goes on.
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::milliseconds(100),
                       [this] { return released_ || stopping_.load(); }))
        return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) return false;
    }
  }
}

void FakeHub::serve(int fd) {
  std::string in;
  size_t end = std::string::npos;
  char buf[8192];
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    // The header limit is checked before each read, so a header can grow to a little over 64 KiB.
    // stopping_ is rechecked after each 100 ms poll.
    if (in.size() > 65536 || stopping_) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  HubRequest r;
  std::string_view head(in.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The line is split at its first and last space, so "GET /a?b=1 HTTP/1.1" gives target "/a?b=1",
  // path "/a" and query "b=1".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  while (eol != std::string_view::npos && eol < head.size()) {
    size_t next = head.find("\r\n", eol + 2);
    std::string_view h =
        head.substr(eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
    // Header lines without a colon are skipped.
    if (size_t colon = h.find(':'); colon != std::string_view::npos)
      r.headers.emplace_back(util::trim(h.substr(0, colon)), util::trim(h.substr(colon + 1)));
    eol = next;
  }
  // Bytes that arrived after the blank line begin the body. The rest of a Content-Length body is
  // read with blocking recv. An unparsable length drops the connection without recording the
  // request.
  r.body = in.substr(end + 4);
  size_t want = 0;
  try {
    if (auto cl = r.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
  } catch (...) {
    return;
  }
  while (r.body.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    r.body.append(buf, static_cast<size_t>(n));
  }

  HubRoute handler;
  {
    std::lock_guard lock(mu_);
    // The request is recorded before it is answered, so seen and hits include 404s and stalled
    // requests.
    seen_.push_back(r);
    if (auto it = routes_.find(r.path); it != routes_.end()) handler = it->second;
  }
  HubAnswer a;
  if (handler) {
    // The handler runs without mu_, so it may block or call route and seen.
    a = handler(r);
  } else {
    a.status = 404;
    a.body = "not found";
  }
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  // Without Content-Length the body ends when the connection closes.
  if (a.content_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD reply still advertises the body's length but sends no body.
  if (!send_all(fd, out) || r.method == "HEAD") return;
  std::string_view body = a.body;
  // Takes effect only below the body size: a 100-byte body with stall_after 40 sends 40 bytes and
  // waits, while stall_after 100 sends the body normally.
  if (a.stall_after >= 0 && static_cast<size_t>(a.stall_after) < body.size()) {
    if (!send_all(fd, body.substr(0, static_cast<size_t>(a.stall_after)))) return;
    wait_released(fd);
    return;
  }
  // A chunk of 0 means one write. The pause comes only between chunks, and stopping_ ends the loop
  // early.
  const size_t chunk = a.chunk ? a.chunk : body.size();
  while (!body.empty() && !stopping_) {
    size_t n = std::min(chunk, body.size());
    if (!send_all(fd, body.substr(0, n))) return;
    body.remove_prefix(n);
    if (!body.empty() && a.pause.count() > 0) std::this_thread::sleep_for(a.pause);
  }
}

}  // namespace zb::test
