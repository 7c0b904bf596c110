#pragma once
// A small HTTP/1.1 client over a real socket, for tests that talk to a server on this machine.
// It sends bytes exactly as given (so tests can send malformed or partial requests) and reads
// replies one at a time (so tests can check pipelining and keep-alive).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait.h"
#include "util/error.h"

namespace zb::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;

  const std::string& header(std::string_view name) const;  // first value or ""
  std::vector<std::string> header_values(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to host:port, from the local address `from` when one is given (any 127.x.y.z
  // stands for a client of its own); throws std::runtime_error when it cannot. Reads wait at
  // most timeout.
  explicit HttpConnection(uint16_t port, const std::string& host = "127.0.0.1",
                          std::chrono::milliseconds timeout = kPatience, const std::string& from = "");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool send(std::string_view raw);
  void shutdown_write();
  // The next reply (interim 1xx replies included). For a reply to HEAD pass head = true.
  Result<HttpReply> read_reply(bool head = false);
  // Sends a request (Host and Content-Length added unless given) and reads its final reply.
  Result<HttpReply> request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                            std::string_view body = {});
  // Whether the server closes the connection (EOF or reset) within the time; bytes that arrive
  // meanwhile are kept for read_reply.
  bool wait_closed(std::chrono::milliseconds timeout = kPatience);
  // Whether bytes or the end of the connection wait to be read, without reading them.
  bool readable() const;
  // Whether the server has reset the connection, seen without reading what it holds.
  bool reset_by_peer() const;
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false on EOF, error or time-out
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
  bool eof_ = false;
};

// Of two connections whose requests were sent, the one answered first (within kPatience), or
// nullptr.
HttpConnection* first_answered(HttpConnection& a, HttpConnection& b);

std::string format_request(std::string_view method, std::string_view target, const HeaderList& headers,
                           std::string_view body);

// One request on a fresh connection.
Result<HttpReply> http_request(uint16_t port, std::string_view method, std::string_view target,
                               const HeaderList& headers = {}, std::string_view body = {});
inline Result<HttpReply> http_get(uint16_t port, std::string_view target, const HeaderList& headers = {}) {
  return http_request(port, "GET", target, headers);
}

}  // namespace zb::test
