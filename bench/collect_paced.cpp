// A paced (open-loop) load client for POST /collect: requests are due at a fixed rate, one every
// 1/RATE seconds from the start, whatever the replies do, and go out over CONNS kept-alive
// connections (one request at a time on each). The latency of a request counts from the time it
// was due, not from the time a connection was free to send it, so a server that stalls is charged
// for every request that waited behind the stall (no coordinated omission). Bodies are batches of
// BATCH events (page views, heartbeats, clicks, scrolls, custom events) for one of SITES sites
// ("sk_bench_NN") and 500 visitors a site, each visitor with its own address (X-Forwarded-For:
// the server must trust loopback as a proxy), user agent and Origin, as bench/collect.lua sends.
//
// Prints one line of key=value pairs: requests due and answered, replies by status, connection
// errors, the achieved rate (answers over the time from the start to the last answer), events
// accepted (from the 200 replies), the latency percentiles p50/p90/p99/p99.9 and the largest in
// milliseconds, and how many requests went out more than 1 ms after they were due: late_busy
// when every connection was still waiting for a reply at the due time (the server's stall, or
// too few CONNS), late_wake when the client's own thread woke late from its wait (this machine's
// scheduling, which the latency then also counts). The reply_* percentiles count from the moment
// a request was sent instead, which leaves the client's own lateness out.
//
// The first WARMUP seconds (default 1) of requests go out at the same rate before the SECONDS
// that are counted, while the connections open and the server's lookups of the sites fill: due
// and answered leave them out, statuses, errors and accepted events count them, and their latency
// is given apart (warmup_due, warmup_p99_ms, warmup_max_ms).
//
// Usage: zb_bench_collect_paced HOST PORT RATE SECONDS CONNS [BATCH [SITES [WARMUP]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
    "Safari/537.36",
};
constexpr const char* kPaths[] = {"/",         "/pricing",      "/blog",
                                  "/docs",     "/docs/install", "/products/42",
                                  "/cart",     "/about",        "/products/1337?ref=home",
                                  "/checkout", "/docs/api",     "/blog/how-we-measure"};
constexpr const char* kReferrers[] = {"", "", "https://www.google.com/search?q=web+analytics",
                                      "https://news.ycombinator.com/item?id=1", "https://t.co/abc"};

struct Request {
  std::string bytes;
};

std::string make_request(std::mt19937_64& rng, int sites, int batch, int64_t now) {
  const int site = static_cast<int>(rng() % static_cast<uint64_t>(sites));
  const int v = static_cast<int>(rng() % 500);
  char vid[64], sid[64], origin[64], xff[32], key[32];
  std::snprintf(vid, sizeof vid, "v%02d-%05d-%010lld", site, v,
                static_cast<long long>((v * 7919LL + site * 104729LL) % 1000000007LL));
  std::snprintf(sid, sizeof sid, "s%02d-%05d-%010lld", site, v, static_cast<long long>(now / 1800));
  std::snprintf(origin, sizeof origin, "https://shop%02d.example", site);
  std::snprintf(xff, sizeof xff, "10.%d.%d.%d", site, v / 250, v % 250 + 1);
  std::snprintf(key, sizeof key, "sk_bench_%02d", site);
  const std::string path = kPaths[v % std::size(kPaths)];
  const std::string ref = kReferrers[v % std::size(kReferrers)];
  std::string body =
      std::string("{\"site_key\":\"") + key + "\",\"sent_at\":" + std::to_string(now) + ",\"events\":[";
  for (int i = 0; i < batch; ++i) {
    const int r = i == 0 ? 0 : static_cast<int>(rng() % 100);
    const char* type = r < 40   ? "pageview"
                       : r < 65 ? "heartbeat"
                       : r < 85 ? "click"
                       : r < 95 ? "scroll"
                                : "custom";
    if (i) body += ',';
    body += std::string("{\"type\":\"") + type + "\",\"path\":\"" + path + "\",\"referrer\":\"" + ref +
            "\",\"ts\":" + std::to_string(now) + ",\"visitor_id\":\"" + vid + "\",\"session_id\":\"" + sid +
            "\"";
    if (r >= 65 && r < 85) {
      body += ",\"selector\":\"button#buy\",\"text\":\"Buy now\",\"rx\":" + std::to_string(rng() % 800) +
              ",\"ry\":" + std::to_string(rng() % 900) +
              ",\"rw\":156,\"rh\":40,\"vw\":1280,\"x\":0.5,\"y\":0.25";
    } else if (r >= 85 && r < 95) {
      body += ",\"depth\":" + std::to_string(25 * (1 + rng() % 4));
    } else if (r >= 95) {
      body += ",\"event_name\":\"signup\",\"props\":{\"plan\":\"pro\",\"seats\":3}";
    }
    body += '}';
  }
  body += "]}";
  std::string req = "POST /collect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain;charset=UTF-8\r\n";
  req += std::string("User-Agent: ") + kAgents[v % std::size(kAgents)] + "\r\n";
  req += std::string("Origin: ") + origin + "\r\nReferer: " + origin + path + "\r\n";
  req += std::string("X-Forwarded-For: ") + xff + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

int connect_to(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& s) {
  size_t sent = 0;
  while (sent < s.size()) {
    const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

struct Reply {
  int status = 0;
  bool close = false;
  long accepted = 0;
};

// Reads one reply (a Content-Length body) from fd; buf keeps what came after it.
bool read_reply(int fd, std::string& buf, Reply& out) {
  char chunk[16384];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  size_t length = 0;
  if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
    length = static_cast<size_t>(std::strtoul(head.c_str() + p + 17, nullptr, 10));
  out.close = head.find("\r\nconnection: close") != std::string::npos;
  const size_t total = head_end + 4 + length;
  while (buf.size() < total) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  const std::string body = buf.substr(head_end + 4, length);
  if (auto p = body.find("\"accepted\":"); p != std::string::npos)
    out.accepted = std::atol(body.c_str() + p + 11);
  buf.erase(0, total);
  return true;
}

struct Totals {
  std::mutex mu;
  std::vector<uint32_t> latency_us, reply_us, warmup_us;
  std::map<int, long> statuses;
  long errors = 0, late_busy = 0, late_wake = 0, accepted = 0;
  Clock::time_point last_answer{};
};

double percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i =
      std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[i] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: zb_bench_collect_paced HOST PORT RATE SECONDS CONNS [BATCH [SITES]]\n");
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    std::fprintf(stderr, "paced: %s is not an IPv4 address\n", argv[1]);
    return 2;
  }
  const double rate = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int conns = std::atoi(argv[5]);
  const int batch = argc > 6 ? std::atoi(argv[6]) : 10;
  const int sites = argc > 7 ? std::atoi(argv[7]) : 100;
  const double warmup = argc > 8 ? std::atof(argv[8]) : 1.0;
  if (rate <= 0 || seconds <= 0 || conns < 1 || batch < 0 || sites < 1 || warmup < 0) {
    std::fprintf(stderr, "paced: RATE, SECONDS, CONNS and SITES must be positive, WARMUP not negative\n");
    return 2;
  }

  // A pool of ready requests, so that making one costs the client nothing while it runs.
  std::vector<Request> pool(4096);
  {
    std::mt19937_64 rng(20261216);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (Request& r : pool) r.bytes = make_request(rng, sites, batch, now);
  }
  const int64_t warmup_due = static_cast<int64_t>(rate * warmup);
  const int64_t due_total = warmup_due + static_cast<int64_t>(rate * seconds);
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  const auto due_at = [&](int64_t i) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
  };
  std::atomic<int64_t> next{0};
  Totals totals;
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      std::vector<uint32_t> mine, replies, warm;
      mine.reserve(static_cast<size_t>(due_total / conns + 16));
      replies.reserve(mine.capacity());
      std::map<int, long> statuses;
      long errors = 0, late_busy = 0, late_wake = 0, accepted = 0;
      Clock::time_point last{};
      int fd = connect_to(addr);
      std::string buf;
      while (true) {
        const int64_t i = next.fetch_add(1);
        if (i >= due_total) break;
        const auto due = due_at(i);
        const bool counted = i >= warmup_due;
        const bool waited = Clock::now() < due;
        std::this_thread::sleep_until(due);
        const auto sent = Clock::now();
        if (counted && sent - due > std::chrono::milliseconds(1)) ++(waited ? late_wake : late_busy);
        Reply reply;
        bool ok = false;
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
          if (fd < 0) {
            fd = connect_to(addr);
            buf.clear();
          }
          ok = fd >= 0 && send_all(fd, pool[static_cast<size_t>(i) % pool.size()].bytes) &&
               read_reply(fd, buf, reply);
          if (!ok && fd >= 0) {
            ::close(fd);
            fd = -1;
          }
        }
        const auto answered = Clock::now();
        if (!ok) {
          ++errors;
          continue;
        }
        auto us = [](Clock::duration d) {
          return static_cast<uint32_t>(std::min<int64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(d).count(), UINT32_MAX));
        };
        if (counted) {
          last = std::max(last, answered);
          mine.push_back(us(answered - due));
          replies.push_back(us(answered - sent));
        } else {
          warm.push_back(us(answered - due));
        }
        ++statuses[reply.status];
        if (reply.status == 200) accepted += reply.accepted;
        if (reply.close) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(totals.mu);
      totals.latency_us.insert(totals.latency_us.end(), mine.begin(), mine.end());
      totals.reply_us.insert(totals.reply_us.end(), replies.begin(), replies.end());
      totals.warmup_us.insert(totals.warmup_us.end(), warm.begin(), warm.end());
      for (auto [s, n] : statuses) totals.statuses[s] += n;
      totals.errors += errors;
      totals.late_busy += late_busy;
      totals.late_wake += late_wake;
      totals.accepted += accepted;
      totals.last_answer = std::max(totals.last_answer, last);
    });
  }
  for (auto& t : threads) t.join();

  std::vector<uint32_t>& lat = totals.latency_us;
  std::sort(lat.begin(), lat.end());
  std::vector<uint32_t>& replies = totals.reply_us;
  std::sort(replies.begin(), replies.end());
  std::vector<uint32_t>& warm = totals.warmup_us;
  std::sort(warm.begin(), warm.end());
  const double took = std::chrono::duration<double>(totals.last_answer - due_at(warmup_due)).count();
  std::string by;
  for (auto [s, n] : totals.statuses)
    by += (by.empty() ? "" : ",") + std::to_string(s) + "x" + std::to_string(n);
  std::printf(
      "due=%lld answered=%zu statuses=%s errors=%ld late_sends=%ld late_busy=%ld late_wake=%ld "
      "target_rate=%.1f achieved_rate=%.1f accepted_events=%ld p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f "
      "p999_ms=%.2f max_ms=%.2f reply_p50_ms=%.2f reply_p99_ms=%.2f reply_p999_ms=%.2f warmup_s=%g "
      "warmup_due=%lld warmup_p99_ms=%.2f warmup_max_ms=%.2f\n",
      static_cast<long long>(due_total - warmup_due), lat.size(), by.empty() ? "none" : by.c_str(),
      totals.errors, totals.late_busy + totals.late_wake, totals.late_busy, totals.late_wake, rate,
      took > 0 ? static_cast<double>(lat.size()) / took : 0.0, totals.accepted, percentile(lat, 50),
      percentile(lat, 90), percentile(lat, 99), percentile(lat, 99.9),
      lat.empty() ? 0.0 : lat.back() / 1000.0, percentile(replies, 50), percentile(replies, 99),
      percentile(replies, 99.9), warmup, static_cast<long long>(warmup_due), percentile(warm, 99),
      warm.empty() ? 0.0 : warm.back() / 1000.0);
  return totals.errors > 0 ? 1 : 0;
}
