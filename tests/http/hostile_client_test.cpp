// The server under clients that do not play along: slow readers and writers, bodies where none
// belong, more bodies than memory, more connections than allowed, and header tricks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "http/file_server.h"
#include "http/server.h"
#include "support/descriptors.h"
#include "support/http/test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zb::http {
namespace {

using namespace std::chrono_literals;
using test::TestServer;
using test::text;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads and drops what arrives until the server closes; the bytes read.
size_t drain(test::HttpConnection& c) {
  size_t total = 0;
  char buf[1 << 16];
  timeval tv{0, 200000};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (auto end = Clock::now() + test::kPatience; Clock::now() < end;) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) total += static_cast<size_t>(n);
  }
  return total;
}

// Time-outs: a reader that stops reading, a body that never comes, a header that never ends. The
// time-outs are short; every limit a case must tell its time-out from is long.
class TimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    big = tmp.write("root/big.bin", std::string(32 << 20, 'b'));
    srv.options.header_timeout = 1s;
    srv.options.body_timeout = 10min;
    srv.options.write_timeout = 3s;
    srv.router.handle("/files/", file_server((tmp.path() / "root").string(), "/files"),
                      RouteOptions{.run_on_io_thread = true});
    srv.router.handle("GET /memory", [](Request&, Response& w) { w.body = std::string(24 << 20, 'm'); });
    srv.router.handle("POST /echo",
                      [](Request& r, Response& w) { w.body = "got " + std::to_string(r.body.size()); });
    srv.start();
  }
  test::TempDir tmp;
  fs::path big;
  TestServer srv;
};

// Nothing is read, so the reply stops once the socket buffers are full and the write time-out
// resets the connection. The replies are far larger than those buffers and nothing is read before
// the reset, so however slow the machine, most of a reply never leaves the server.
TEST_F(TimeoutTest, ReplyThatIsNotReadIsCutAndItsFileReleased) {
  for (const char* target : {"/files/big.bin", "/memory"}) {
    test::HttpConnection c(srv.port());
    ASSERT_TRUE(c.send(test::format_request("GET", target, {}, {})));
    if (std::string_view(target) == "/files/big.bin") {
      ASSERT_TRUE(test::eventually([&] { return test::descriptors_on(big) == 1; }))
          << "the file is being sent";
    }
    ASSERT_TRUE(test::eventually([&] { return c.reset_by_peer(); })) << target << ": the reply was not cut";
    EXPECT_TRUE(test::eventually([&] { return test::descriptors_on(big) == 0; })) << target;
    EXPECT_LT(drain(c), 20u << 20) << target << ": the reply was cut";
  }
}

TEST_F(TimeoutTest, ReaderThatKeepsReadingGetsTheWholeReply) {
  test::HttpConnection c(srv.port());
  timeval tv{test::kPatience.count(), 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(c.send(test::format_request("GET", "/files/big.bin", {}, {})));
  auto start = Clock::now();
  size_t total = 0;
  char buf[1 << 16];
  const size_t want = (32u << 20) + 100;  // body and a header of some 200 bytes
  // 512 KiB every 75 ms: 64 pauses, longer than the write time-out in all, each a small part of it.
  for (bool open = true; open && total < want;) {
    for (size_t step = 0; step < (512u << 10) && total < want;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      step += static_cast<size_t>(n);
      total += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(75ms);
  }
  EXPECT_GE(total, want);
  EXPECT_GT(Clock::now() - start, srv.options.write_timeout);
}

TEST_F(TimeoutTest, ReadsThatStallGet408AfterTheShortIdleLimit) {
  const char* cases[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",  // no body
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
      "GET /memory HTTP/1.1\r\nHo",  // a header cut short
  };
  for (const char* raw : cases) {
    test::HttpConnection conn(srv.port());
    auto start = Clock::now();
    ASSERT_TRUE(conn.send(raw));
    auto r = conn.read_reply();
    auto took = Clock::now() - start;
    ASSERT_TRUE(r) << raw << ": " << r.error().message;
    EXPECT_EQ(r->status, 408) << raw;
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_GE(took, srv.options.header_timeout) << raw;
    EXPECT_LT(took, srv.options.header_timeout + test::kTimerSlack) << raw << ": not the whole-body time";
    EXPECT_TRUE(conn.wait_closed());
  }
}

// One byte every 100 ms: never idle for the idle limit, but the body would take 10 s.
TEST_F(TimeoutTest, BodyThatTricklesIsKeptUntilTheWholeBodyTime) {
  srv.stop();
  srv.options.header_timeout = 5s;
  srv.options.body_timeout = 3s;
  srv.start();
  test::HttpConnection c(srv.port());
  auto start = Clock::now();
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  for (int i = 0; i < 100; ++i) {
    pollfd answered{c.fd(), POLLIN, 0};
    if (::poll(&answered, 1, 0) != 0 || !c.send("x")) break;
    std::this_thread::sleep_for(100ms);
  }
  auto r = c.read_reply();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 408);
  EXPECT_GE(Clock::now() - start, srv.options.body_timeout);

  // The same pace for a short body is served.
  test::HttpConnection ok(srv.port());
  ASSERT_TRUE(ok.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ok.send("y"));
  }
  auto served = ok.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "got 3");
}

TEST_F(TimeoutTest, IdleKeptAliveConnectionIsClosedWithoutAReply) {
  test::HttpConnection c(srv.port());
  auto r = c.request("POST", "/echo", {}, "abc");
  ASSERT_TRUE(r);
  EXPECT_TRUE(c.wait_closed());
  EXPECT_FALSE(c.read_reply());  // no 408 for a connection that asked for nothing
}

// A client that pipelines requests and never reads their answers: the server answers only as
// many as the socket buffers take, then waits without reading the rest; once the client reads,
// every answer comes, in order.
TEST(SlowReader, PipelinedRequestsWhoseAnswersAreNotReadWaitUnread) {
  std::atomic<int> served{0};
  TestServer srv;
  srv.options.write_timeout = 10min;
  srv.router.handle("GET /page", [&](Request& r, Response& w) {
    ++served;
    w.body = r.query.get("n") + std::string(8 << 10, 'p');
  });
  srv.start();
  test::HttpConnection c(srv.port());
  int small = 16 << 10;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  constexpr int kRequests = 1000;  // 8 MiB of answers
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i)
    pipelined += test::format_request("GET", "/page?n=" + std::to_string(i) + "-", {}, {});
  ASSERT_TRUE(c.send(pipelined));
  // The answers stop once the buffers are full; far fewer than were asked for.
  int seen = -1;
  for (auto end = Clock::now() + test::kPatience; Clock::now() < end && seen != served.load();) {
    seen = served.load();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, 100) << "answers went on while none was read";
  // Another client is served meanwhile.
  auto other = srv.get("/page?n=x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  for (int i = 0; i < kRequests; ++i) {
    auto r = c.read_reply();
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    ASSERT_EQ(r->body.substr(0, r->body.find('-')), std::to_string(i));
  }
}

// Bodies: routes that take none, the default limit, and one memory budget for all.
class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("root/app.css", "body{}");
    srv.options.header_timeout = 10min;  // a slow upload holds its share for the whole test
    srv.options.memory_budget_bytes = 1 << 20;
    srv.options.unused_body_bytes = 1000;
    srv.router.handle("/static/", file_server((tmp.path() / "root").string(), "/static"),
                      RouteOptions{.run_on_io_thread = true, .no_body = true});
    srv.router.handle("GET /page",
                      [](Request& r, Response& w) { w.body = "body " + std::to_string(r.body.size()); });
    srv.router.handle("POST /form",
                      [](Request& r, Response& w) { w.body = "got " + std::to_string(r.body.size()); });
    srv.router.handle(
        "POST /upload", [](Request& r, Response& w) { w.body = "got " + std::to_string(r.body.size()); },
        RouteOptions{.body_limit = 4 << 20});
    srv.start();
  }
  test::TempDir tmp;
  TestServer srv;
};

TEST_F(BodyTest, RoutesThatTakeNoBodyRefuseALargeOneUnreadAndDropASmallOne) {
  struct Case {
    const char* method;
    const char* target;
    size_t size;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/static/app.css", 1000, 200, "body{}"},
      {"POST", "/static/app.css", 1001, 413, "http: request body too large\n"},
      {"GET", "/page", 1000, 200, "body 0"},  // read and dropped
      {"GET", "/page", 1 << 20, 413, "http: request body too large\n"},
      {"POST", "/nowhere", 5000, 413, "http: request body too large\n"},  // no route: no body
      {"POST", "/page", 5000, 413, "http: request body too large\n"},     // 405: no body either
  };
  for (const auto& c : cases) {
    auto r = srv.request(c.method, c.target, {}, std::string(c.size, 'x'));
    ASSERT_TRUE(r) << c.target << " " << c.size;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " " << c.size;
    EXPECT_EQ(r->body, c.body) << c.target << " " << c.size;
  }
  // Refused from the declared length: the server answers before the body is sent.
  test::HttpConnection c(srv.port());
  ASSERT_TRUE(c.send("POST /static/app.css HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // A chunked body is counted as it comes.
  test::HttpConnection chunked(srv.port());
  ASSERT_TRUE(chunked.send("GET /page HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                           std::string(2048, 'x') + "\r\n0\r\n\r\n"));
  auto cr = chunked.read_reply();
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->status, 413);
}

TEST_F(BodyTest, DefaultLimitIsOneMebibyteAndRoutesMayAskForMore) {
  srv.stop();
  srv.options.memory_budget_bytes = 64 << 20;
  srv.options.block_memory_bytes = 8 << 20;  // a block's share fits the largest upload
  srv.start();
  const std::tuple<const char*, size_t, int> cases[] = {
      {"/form", 1 << 20, 200},
      {"/form", (1 << 20) + 1, 413},
      {"/upload", 4 << 20, 200},
      {"/upload", (4 << 20) + 1, 413},
  };
  for (const auto& [target, size, status] : cases) {
    auto r = srv.request("POST", target, {}, std::string(size, 'x'));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target << " " << size;
  }
}

TEST_F(BodyTest, BodiesPastTheMemoryBudgetGet503) {
  // A slow upload holds 800 KiB of the 1 MiB budget: the go-ahead for its body comes once the
  // server holds the share.
  test::HttpConnection holder(srv.port());
  ASSERT_TRUE(holder.send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 819200\r\nExpect: 100-continue\r\n\r\n"));
  auto go_ahead = holder.read_reply();
  ASSERT_TRUE(go_ahead) << go_ahead.error().message;
  ASSERT_EQ(go_ahead->status, 100);
  ASSERT_TRUE(holder.send("abc"));

  auto refused = srv.request("POST", "/upload", {}, std::string(300 << 10, 'x'));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Connection"), "close");
  test::HttpConnection chunked(srv.port());
  ASSERT_TRUE(chunked.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (int i = 0; i < 5; ++i) chunked.send("10000\r\n" + std::string(0x10000, 'c') + "\r\n");
  auto cut = chunked.read_reply();
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->status, 503);
  // A small body still fits; a header that needs a larger buffer does not.
  auto small = srv.request("POST", "/upload", {}, std::string(100 << 10, 'x'));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  auto big_header = srv.request("GET", "/page", {{"X-Big", std::string(400 << 10, 'h')}});
  ASSERT_TRUE(big_header);
  EXPECT_EQ(big_header->status, 503);

  // Once the upload is done its share is free again.
  ASSERT_TRUE(holder.send(std::string(819200 - 3, 'x')));
  auto done = holder.read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "got 819200");
  auto now_fits = srv.request("POST", "/upload", {}, std::string(900 << 10, 'x'));
  ASSERT_TRUE(now_fits);
  EXPECT_EQ(now_fits->status, 200);
}

TEST(ConnectionCap, ConnectionsPastTheCapAreClosedAtOnceAndLoggedOnce) {
  test::LogCapture log;
  TestServer srv;
  srv.options.max_connections = 3;
  srv.options.header_timeout = 10min;  // the kept-alive connections wait for the end of the test
  srv.router.handle("GET /fast", text("fast"));
  srv.start();
  std::vector<std::unique_ptr<test::HttpConnection>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<test::HttpConnection>(srv.port()));
    ASSERT_TRUE(open.back()->request("GET", "/fast"));
  }
  for (int i = 0; i < 3; ++i) {
    test::HttpConnection extra(srv.port());
    extra.send(test::format_request("GET", "/fast", {}, {}));
    EXPECT_TRUE(extra.wait_closed());
    EXPECT_FALSE(extra.read_reply());
  }
  // The listener goes on: a freed slot is taken by the next client, once the server has seen the
  // connection go.
  open.pop_back();
  Result<test::HttpReply> r = fail("not sent");
  EXPECT_TRUE(test::eventually([&] { return (r = srv.get("/fast")).has_value(); }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "fast");
  for (auto& c : open) EXPECT_TRUE(c->request("GET", "/fast"));
  EXPECT_EQ(log.count("connections open, the limit"), 1u);
}

TEST(ConnectionCap, OutOfDescriptorsClosesNewConnectionsAndLogsOnce) {
  TestServer srv;
  std::atomic<size_t> holding{0};
  srv.router.handle("GET /fast", text("fast"));
  srv.router.handle("GET /hold", [&](Request&, Response& w) {
    ++holding;
    test::eventually([&] { return holding.load() >= srv.options.worker_threads; });
    w.body = "held";
  });
  srv.start();
  // The count once the server has answered a request: what it opens at need (its first
  // connection's) is open by then, and the warm-up's own socket may still be closing, so later
  // counts are compared as at most this one.
  ASSERT_TRUE(srv.get("/fast"));
  const size_t idle_descriptors = test::open_descriptors().size();
  // Every thread of the server running before descriptors run out (the sanitizers need some to
  // start a thread): each worker holds a request until all of them hold one, and the connections
  // take the I/O threads in turn.
  {
    std::vector<std::unique_ptr<test::HttpConnection>> holders;
    for (size_t i = 0; i < srv.options.worker_threads; ++i) {
      holders.push_back(std::make_unique<test::HttpConnection>(srv.port()));
      ASSERT_TRUE(holders.back()->send(test::format_request("GET", "/hold", {}, {})));
    }
    for (auto& h : holders) {
      auto held = h->read_reply();
      ASSERT_TRUE(held) << held.error().message;
      EXPECT_EQ(held->body, "held");
    }
  }
  // The server has closed its side of them: none of its descriptors comes free later.
  ASSERT_TRUE(test::eventually([&] { return test::open_descriptors().size() <= idle_descriptors; }));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one, which the client's socket takes: the server has none left.
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  test::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    test::HttpConnection c(srv.port());
    c.send(test::format_request("GET", "/fast", {}, {}));
    EXPECT_TRUE(c.wait_closed()) << "attempt " << i;
    EXPECT_FALSE(c.read_reply());
  }
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(log.count("http: accept: too many open files"), 1u);
  // The listener takes connections again once descriptors are free (after its pause).
  Result<test::HttpReply> r = fail("not sent");
  EXPECT_TRUE(test::eventually([&] { return (r = srv.get("/fast")).has_value(); }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "fast");
}

TEST(ConnectionCap, StartUpRaisesTheDescriptorLimitToItsHardMaximum) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered{std::min<rlim_t>(before.rlim_max, 512), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  uint64_t now = raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(now, static_cast<uint64_t>(after.rlim_cur));
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
}

// Header rules (folded lines: server_test): trailers, a leading empty line, repeated conditions, HTTP/1.0.
class HeaderRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("root/data.txt", "0123456789");
    srv.router.handle("/static/", file_server((tmp.path() / "root").string(), "/static"),
                      RouteOptions{.run_on_io_thread = true, .no_body = true});
    srv.router.handle("POST /seen", [](Request& r, Response& w) {
      const std::string* cookie = r.cookie("sid");
      w.body = "cookie=" + (cookie ? *cookie : "-") + " xff=" + r.headers.get("X-Forwarded-For") +
               " range=" + r.headers.get("Range") + " host=" + r.host +
               " fields=" + std::to_string(r.headers.size()) + " body=" + r.body;
    });
    srv.router.handle("GET /fast", text("fast"));
    srv.start();
  }
  test::TempDir tmp;
  TestServer srv;
};

TEST_F(HeaderRulesTest, TrailerFieldsChangeNothing) {
  const std::string trailer =
      "0\r\nCookie: sid=evil\r\nX-Forwarded-For: 6.6.6.6\r\nRange: bytes=0-0\r\nHost: evil\r\n"
      "If-None-Match: *\r\nConnection: close\r\n\r\n";
  test::HttpConnection c(srv.port());
  ASSERT_TRUE(
      c.send("POST /seen HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" + trailer));
  auto r = c.read_reply();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "cookie=- xff= range= host=x fields=2 body=abc");
  // A file asked for with a chunked body: the trailer's Range and If-None-Match do not apply.
  ASSERT_TRUE(
      c.send("GET /static/data.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + trailer));
  auto f = c.read_reply();
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "0123456789");
  EXPECT_FALSE(f->has_header("Connection"));  // nor does the trailer's "close"
  EXPECT_TRUE(c.request("GET", "/fast"));
}

TEST_F(HeaderRulesTest, OneEmptyLineBeforeARequestLineIsIgnored) {
  test::HttpConnection c(srv.port());
  ASSERT_TRUE(c.send("\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.read_reply();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "fast");
  ASSERT_TRUE(
      c.send("POST /seen HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok\r\nGET /fast HTTP/1.1\r\nHost: "
             "x\r\n\r\n"));
  auto b = c.read_reply();
  auto d = c.read_reply();
  ASSERT_TRUE(b && d);
  EXPECT_EQ(d->body, "fast");

  test::HttpConnection two(srv.port());
  ASSERT_TRUE(two.send("\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = two.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(HeaderRulesTest, RepeatedIfNoneMatchFieldsAreCombined) {
  auto first = srv.get("/static/data.txt");
  ASSERT_TRUE(first);
  std::string etag = first->header("ETag");
  ASSERT_FALSE(etag.empty());
  test::HttpConnection c(srv.port());
  ASSERT_TRUE(c.send(
      "GET /static/data.txt HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"other\"\r\nIf-None-Match: " + etag +
      "\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
  ASSERT_TRUE(c.send("GET /static/data.txt HTTP/1.1\r\nHost: x\r\nIf-Match: \"other\"\r\nIf-Match: " + etag +
                     "\r\n\r\n"));
  auto m = c.read_reply();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
}

TEST_F(HeaderRulesTest, OnHttp10CloseWinsOverKeepAlive) {
  for (const char* fields : {"Connection: keep-alive, close\r\n", "Connection: close, keep-alive\r\n",
                             "Connection: keep-alive\r\nConnection: close\r\n"}) {
    test::HttpConnection c(srv.port());
    ASSERT_TRUE(c.send(std::string("GET /fast HTTP/1.0\r\n") + fields + "\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << fields;
    EXPECT_EQ(r->header("Connection"), "close") << fields;
    EXPECT_TRUE(c.wait_closed()) << fields;
  }
}

TEST(Targets, AsteriskAndBackslashes) {
  TestServer srv;
  srv.router.handle("GET /fast", text("fast"));
  srv.router.handle("GET /go/{rest}/", [](Request& r, Response& w) { w.redirect(r, "next", 302); });
  srv.start();
  test::HttpConnection c(srv.port());
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto opt = c.read_reply();
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->status, 200);
  EXPECT_EQ(opt->header("Content-Length"), "0");
  EXPECT_EQ(opt->body, "");
  EXPECT_TRUE(c.request("GET", "/fast"));  // the connection goes on

  struct Case {
    const char* line;
    int status;
    const char* location;
  } cases[] = {
      {"GET * HTTP/1.1", 400, ""},
      {"POST * HTTP/1.1", 400, ""},
      {"GET /./\\evil.com HTTP/1.1", 400, ""},
      {"GET /\\evil.com HTTP/1.1", 400, ""},
      {"GET http://x/./\\evil.com HTTP/1.1", 400, ""},
      {"GET /./%5Cevil.com HTTP/1.1", 301, "/%5Cevil.com"},
      {"GET /go/%5Cevil.com/ HTTP/1.1", 302, "/go/%5Cevil.com/next"},
      {"GET /fast?next=\\x HTTP/1.1", 200, ""},  // the query is no place a browser reads a host from
  };
  for (const auto& k : cases) {
    test::HttpConnection conn(srv.port());
    ASSERT_TRUE(conn.send(std::string(k.line) + "\r\nHost: x\r\n\r\n"));
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << k.line;
    EXPECT_EQ(r->status, k.status) << k.line;
    EXPECT_EQ(r->header("Location"), k.location) << k.line;
  }
}

TEST(OwnReplies, CarryTheHeadersOfHandlerReplies) {
  TestServer srv;
  srv.options.header_timeout = 1s;
  srv.options.max_header_bytes = 4096;
  srv.options.worker_threads = 1;
  srv.options.queue_capacity = 1;
  srv.options.own_reply_headers = [](const Request&, Response& w) {
    w.headers.set("X-Frame-Options", "SAMEORIGIN");
  };
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  srv.router.handle("GET /block", [&](Request&, Response& w) {
    ++entered;
    while (!release.load()) std::this_thread::sleep_for(5ms);
    w.body = "done";
  });
  srv.router.handle("POST /small", text("ok"), RouteOptions{.body_limit = 5});
  srv.router.handle("GET /throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
  srv.start();
  test::LogCapture log;

  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHo", 408},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n", 413},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: later\r\n\r\nx", 417},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    test::HttpConnection conn(srv.port());
    ASSERT_TRUE(conn.send(c.raw));
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->status, c.status) << c.raw;
    EXPECT_EQ(r->header("X-Frame-Options"), "SAMEORIGIN") << c.status;
  }
  // 503: the only worker is busy and the queue is full. Of two more requests one waits in the
  // queue and the other, whichever came second, is refused at once.
  test::HttpConnection a(srv.port()), b(srv.port()), c(srv.port());
  ASSERT_TRUE(a.send(test::format_request("GET", "/block", {}, {})));
  ASSERT_TRUE(test::eventually([&] { return entered.load() == 1; }));
  ASSERT_TRUE(b.send(test::format_request("GET", "/block", {}, {})));
  ASSERT_TRUE(c.send(test::format_request("GET", "/block", {}, {})));
  test::HttpConnection* refused = test::first_answered(b, c);
  ASSERT_TRUE(refused);
  test::HttpConnection& queued = refused == &b ? c : b;
  auto busy = refused->read_reply();
  EXPECT_FALSE(queued.readable());
  release.store(true);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_TRUE(a.read_reply() && queued.read_reply());
}

}  // namespace
}  // namespace zb::http
