#pragma once
// The HTTP/1.x server: I/O threads read, parse and write; handlers run on a bounded worker pool
// unless their route asks for the I/O thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/error.h"
#include "util/ipnet.h"

namespace zb::http {

struct ServerOptions {
  std::string address = ":8311";        // "host:port", ":port" = all interfaces, "[::1]:port"
  size_t io_threads = 0;                // 0 = hardware concurrency (at least 1)
  size_t worker_threads = 32;           // handlers block on the database: bounded pool
  size_t max_body_bytes = 64 << 20;     // server-wide cap; a route's own limit never exceeds it
  size_t default_body_bytes = 1 << 20;  // limit of a route that takes a body and names none
  size_t unused_body_bytes = 8 << 10;   // body a route that takes none reads and drops
  // Request heads (the read buffer from a head's first byte, and a large head once parsed) and
  // bodies, held at once across every connection; a request that would go past it gets 503 (unless
  // heavier clients' heads and bodies give way). Full, it keeps the process under 100 MB.
  size_t memory_budget_bytes = 16 << 20;
  size_t max_connections = 0;  // open connections; 0 = 10000; lowered to fit the descriptor limit
  // What one client block (an IPv4 address, an IPv6 /64) and one wider network (IPv4 /24, IPv6
  // /48) may hold at once. 0 = a share of the server-wide bound: connections max_connections/16
  // (at least 64) and /4; request memory memory_budget_bytes/16 (at least 2.5 MiB, the largest
  // body a route takes with its head) and /8, so that a handful of networks hold no more than half
  // of it; never more than the server-wide bound, and a network at least as much as a block.
  size_t block_connections = 0;
  size_t network_connections = 0;
  size_t block_memory_bytes = 0;
  size_t network_memory_bytes = 0;
  // Whether a peer address stands for many clients (a trusted reverse proxy): its connections
  // are bounded only server-wide, the per-client bounds being the proxy's to keep.
  std::function<bool(const util::IPAddr&)> shared_peer{};
  std::chrono::seconds header_timeout{10};  // whole header; a kept-alive connection's wait; body idle
  std::chrono::seconds body_timeout{60};    // whole body
  // Once body_rate_grace has passed since its header, a body must have come at min_body_rate
  // bytes a second on average (0 = no floor); a head likewise since its first byte.
  size_t min_body_rate = 1024;
  std::chrono::seconds body_rate_grace{5};
  std::chrono::seconds write_timeout{30};  // a reply that makes no progress for this long is cut
  // Requests waiting for a worker, a client block's at most 1/16 of them and its network's 1/4;
  // beyond that: 503 (unless a heavier client's request gives way). 0 = as many as there are
  // connections (a connection has one request at a time waiting), so that the connections'
  // per-client bounds are the queue's, and a flood's requests wait their turn instead of being
  // refused and sent again.
  size_t queue_capacity = 0;
  size_t max_header_bytes = 1 << 20;  // request line and header fields; beyond that: 431
  // Sets headers on the replies the server writes itself (its errors, "OPTIONS *"), as the
  // handler chain does on handler replies (security headers). The request may be partly read.
  std::function<void(const Request&, Response&)> own_reply_headers{};
};

using RoutePolicy = std::function<RouteOptions(std::string_view method, std::string_view path)>;

// Raises the soft limit of open descriptors to the hard one; returns the limit now in force.
uint64_t raise_descriptor_limit();

// Behaviour on the wire:
// - HTTP/1.0 and 1.1, keep-alive, "Connection: close", pipelined requests answered in order. On
//   HTTP/1.0 "close" wins over "keep-alive". One empty line before a request line is ignored.
//   A connection reads one request at a time, and the next one only once the answers before it
//   have been sent but 16 KiB: a client that pipelines requests and never reads their answers
//   holds no worker, only what it sent ahead (charged to the memory budget as a head, and cut
//   like a head that makes no progress), and is reset after write_timeout.
// - Every reply carries Date and Content-Length (none for 1xx, 204 and 304); HEAD replies carry
//   the length of the body they leave out (a HEAD handler that writes no body may set
//   Content-Length itself; without it none is sent). Content-Length and Transfer-Encoding set by
//   handlers are otherwise replaced by the server's own framing. A reply without Content-Type
//   whose body is not empty gets a sniffed one. Header values have CR and LF replaced by spaces.
// - The body limit is chosen from method and path before any body byte is read: a larger
//   Content-Length gets 413 "http: request body too large" unread, a chunked body is cut at the
//   limit with the same reply; either way the connection is closed after the reply. A route
//   that takes no body (RouteOptions::no_body, every GET route, any request no route answers)
//   has a small limit and its body is dropped unread into memory. A head or a body that does not
//   fit the memory budget, or its client's share of it (block_memory_bytes for the peer's client
//   block, network_memory_bytes for its wider network), gets 503 "Service Unavailable" (the
//   connection closes); a head is charged from its first byte (the 4 KiB read buffer and what it
//   grows to), and once parsed as well when it is larger than that. When it is the server-wide
//   budget that is full, heads and bodies still being read whose network holds more of it than
//   the newcomer's make room first, the slowest first (the heavier network among equally slow
//   ones): each gets that 503 at the next sweep, and the newcomer is served meanwhile (the
//   budget is over by those for a moment). So slow heads and bodies of many networks, each
//   within its own share, never keep a lighter client's request out.
// - Trailer fields of a chunked body are dropped: they never join the request's headers.
//   Repeated If-None-Match and If-Match fields are combined into one list.
// - "OPTIONS *" answers 200 with no body; any other method with "*" gets 400, and so does a
//   target whose path holds a raw backslash.
// - Malformed requests get 400 (obsolete line folding included; 431 for oversized headers, 501
//   for a Transfer-Encoding other than "chunked", 417 for an Expect other than "100-continue")
//   and the connection is closed. "Expect: 100-continue" gets the interim reply once the body is
//   known to fit.
// - Time-outs: the whole head must arrive within header_timeout, a kept-alive connection is closed
//   silently after waiting that long for its next request, a body read that makes no progress
//   for header_timeout or does not end within body_timeout gets 408 and the connection closes; a
//   reply that makes no progress for write_timeout is cut (its descriptor and file released).
// - A body that, once body_rate_grace (5 s) has passed since its header, has come slower than
//   min_body_rate (1 KiB/s) on average gets 408 likewise, and so does a head once the grace has
//   passed since its first byte: a client trickling a body it declared large, or a head, holds
//   its share of the memory budget for seconds, not for the whole body time. No real client
//   trips it: a phone on a poor 2G link sends several KiB a second, and a head or body that ends
//   within the grace (a sign-in form, a tracker batch) is never cut, whatever its pace.
// - Requests read whole wait for a worker in a queue shared fairly between clients
//   (WorkerPool): the workers take them by network and block in turn, so that one client's
//   backlog delays another's request by at most one request of each waiting client (all the
//   clients of a peer for which shared_peer holds take one turn). With a queue_capacity, a
//   request past its client's share of the queue gets 503 "Service Unavailable", and so does one
//   that finds it full, unless the newest request of a heavier client gives way (and gets that
//   503); the connection goes on either way. A handler that throws gets 500 and the connection is closed (the
//   exception is logged). The server's own replies get own_reply_headers.
// - At most max_connections are open, block_connections of one client block (an IPv4 address,
//   an IPv6 /64) and network_connections of one wider network (IPv4 /24, IPv6 /48); a peer for
//   which shared_peer holds (a trusted proxy) is bounded only server-wide. A new connection past
//   its block's bound is accepted and closed at once. Past its network's bound or the server's,
//   the heaviest block (of the network, else of the heaviest network, by open connections) gives
//   way to a lighter newcomer: one of its idle connections (a new one, one waiting for its next
//   request, one still reading a head, which gets 503, or one whose answers are not being read,
//   which is reset) goes at the next sweep, and the newcomer is served meanwhile (the server is
//   over its limit by those for a moment). With no heavier
//   block to give way, and when descriptors run out, new connections are accepted and closed at
//   once. Each condition is logged once per episode.
// - Every descriptor the server opens is close-on-exec. Nothing is logged per request.
class Server {
 public:
  // root: the outermost handler (middleware chain around the router); policy: chooses route
  // options from method and escaped path before the body is read (pass router.options_for).
  Server(ServerOptions opt, Handler root, RoutePolicy policy);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Bind and listen (SO_REUSEADDR, close-on-exec); errors read "listen tcp :8311: address
  // already in use".
  Result<void> listen();
  uint16_t port() const;  // the bound port (useful with port 0 in tests)
  size_t queued() const;  // requests read whole that wait for a worker now
  // Serves until stop(); blocks. Called once per server.
  Result<void> run();
  // Thread-safe; an orderly stop, after which run() returns: no connection is accepted any more,
  // every request read whole is answered (one no worker took yet with 503), a connection waiting
  // for a request is closed at once and one in the middle of a request gets 503; run() returns once
  // every reply has been written, or after 5 s at most (what is still open then is dropped).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zb::http
