#pragma once
// A stand-in update hub on a loopback port, for tests of what the server fetches from one: the
// hub's JSON answers and the files it hands out. A plain socket server (one thread per
// connection, one request per connection), so an answer can be sent in pieces, stall, or carry
// headers that contradict its body.
//
// Tests register routes by path (the query is not part of the match); an unknown path answers
// 404. file() registers a file route that answers in one of the FileMode ways:
//   Range        honours "Range: bytes=N-" with 206 and Content-Range; 416 past the end
//   IgnoreRange  always 200 with the whole file
//   Refuse416    416 to every request that asks for a range, 200 otherwise
//   WrongOffset  206 to a range, but with the bytes and the Content-Range of one byte earlier
//   WrongBytes   like Range, with the last byte of the file changed
// A route may change how its answer is sent: in chunks with a pause after each (trickle), or
// stopping after some bytes of the body and holding the connection open (stall) until the
// client goes away, release() is called or the hub stops.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zb::test {

struct HubRequest {
  std::string method, target, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent (name case ignored)
};

struct HubAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool content_length = true;          // send Content-Length (else the body ends with the connection)
  size_t chunk = 0;                    // bytes per write (0: the whole body at once)
  std::chrono::milliseconds pause{0};  // after each chunk
  long long stall_after = -1;          // stop after this many body bytes and hold the connection

  static HubAnswer json(std::string body, int status = 200);
  static HubAnswer redirect(std::string location, int status = 302);
};

enum class FileMode { Range, IgnoreRange, Refuse416, WrongOffset, WrongBytes };

using HubRoute = std::function<HubAnswer(const HubRequest&)>;

// The answer a file route gives to r.
HubAnswer file_answer(const HubRequest& r, const std::string& bytes, FileMode mode);

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const;                    // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // origin() + path

  void route(const std::string& path, HubRoute r);
  void file(const std::string& path, std::string bytes, FileMode mode = FileMode::Range);
  // A file route whose answers trickle: chunk bytes, then pause, until the end.
  void trickle_file(const std::string& path, std::string bytes, size_t chunk,
                    std::chrono::milliseconds pause);
  // A file route that sends its first `after` body bytes and then stalls.
  void stall_file(const std::string& path, std::string bytes, long long after);

  std::vector<HubRequest> seen() const;   // every request so far, in arrival order
  int hits(std::string_view path) const;  // requests for that path
  void release();                         // stalled answers end (the connection closes)

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_released(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, HubRoute> routes_;
  std::vector<HubRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zb::test
