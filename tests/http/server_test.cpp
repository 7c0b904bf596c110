/*
 * Tests the HTTP server end to end over real sockets. Each test fills a TestServer's router and
 * options, starts it, then sends raw or formatted requests through test connections. It checks
 * status codes, headers, bodies, and when the server closes the connection. Tests that change
 * options stop the server, set them, and start it again, because the Server is built from the
 * options at start. The cases cover body limits, keep-alive and pipelining, malformed input,
 * time-outs, deferred replies, the worker queue, listening, and descriptor flags.
 */
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http/file_server.h"
#include "http/worker_pool.h"
#include "support/descriptors.h"
#include "support/http/test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/log.h"

namespace zb::http {
namespace {

using namespace std::chrono_literals;
using test::TestServer;
using test::text;

// The reply "got N" reports how many body bytes reached the handler, so a test can tell both that
// the handler ran and what size it saw.
Handler echo_body_size() {
  return [](Request& r, Response& w) { w.body = "got " + std::to_string(r.body.size()); };
}

// Builds a chunked body of total 'x' bytes in chunks of at most piece bytes, each size in
// lowercase hex, ending with the zero chunk and an empty trailer; total 11 with piece 3 gives
// chunks 3, 3, 3, 2.
std::string chunked(size_t total, size_t piece) {
  std::string out;
  for (size_t done = 0; done < total;) {
    // The last chunk takes only what is left, so done reaches total exactly and never passes it.
    size_t n = std::min(piece, total - done);
    char hex[16];
    // Sixteen bytes hold any 64-bit size in hex plus the terminator.
    std::snprintf(hex, sizeof hex, "%zx", n);
    out += std::string(hex) + "\r\n" + std::string(n, 'x') + "\r\n";
    done += n;
  }
  return out + "0\r\n\r\n";
}

class BodyLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server-wide cap of 20 is smaller than the /big route's own limit, so it bounds that
    // route.
    srv.options.max_body_bytes = 20;
    srv.router.handle("POST /small", echo_body_size(), RouteOptions{.body_limit = 10});
    srv.router.handle("POST /big", echo_body_size(), RouteOptions{.body_limit = 1000});  // capped at 20
    srv.router.handle("POST /default", echo_body_size());
    srv.router.handle("POST /own", echo_body_size(),
                      RouteOptions{.body_limit = 10, .too_large = [](const Request& r, Response& w) {
                                     w.status = 400;
                                     w.body = "too big for " + r.path + " (" + r.headers.get("X-Who") + ")";
                                   }});
    srv.start();
  }
  TestServer srv;
};

// Each case is route, body size, and expected status; the effective limit is 10 for /small, the
// server's 20 for /default, and the lower 20 for /big, so the limit itself passes and one byte
// more gets 413 with the fixed text.
TEST_F(BodyLimitTest, ExactlyTheLimitPassesOneMoreIs413) {
  const std::tuple<const char*, size_t, int> cases[] = {
      {"/small", 10, 200},   {"/small", 11, 413}, {"/default", 20, 200},
      {"/default", 21, 413}, {"/big", 20, 200},   {"/big", 21, 413},
  };
  for (const auto& [path, size, status] : cases) {
    auto r = srv.request("POST", path, {}, std::string(size, 'x'));
    ASSERT_TRUE(r) << path << " " << size << ": " << r.error().message;
    EXPECT_EQ(r->status, status) << path << " " << size;
    EXPECT_EQ(r->body, status == 200 ? "got " + std::to_string(size) : "http: request body too large\n");
  }
}

// Only the header is sent, so the 413 is decided from the declared length alone; the close shows
// the server does not wait for a million body bytes that never come.
TEST_F(BodyLimitTest, DeclaredLengthOverLimitIsRefusedBeforeTheBodyIsSent) {
  test::HttpConnection c(srv.port());
  ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.wait_closed());
}

TEST_F(BodyLimitTest, ChunkedBodiesAreCutAtTheLimit) {
  // A chunked body declares no length, so the limit is applied as chunks arrive: 10 bytes come as
  // 3, 3, 3, 1 and pass, while 11 bytes cross the limit in the last chunk.
  for (auto [size, status] : {std::pair{10, 200}, {11, 413}}) {
    test::HttpConnection c(srv.port());
    ASSERT_TRUE(
        c.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(size, 3)));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, status) << size;
    EXPECT_EQ(r->body, status == 200 ? "got 10" : "http: request body too large\n");
  }
}

// A declared length and a chunked overrun both reach the route's own too_large callback, with its
// status and body, and the connection still closes afterwards.
TEST_F(BodyLimitTest, ARouteAnswersItsOwnTooLargeBodies) {
  const std::string requests[] = {
      "POST /own HTTP/1.1\r\nHost: x\r\nX-Who: a\r\nContent-Length: 1000000\r\n\r\n",
      "POST /own HTTP/1.1\r\nHost: x\r\nX-Who: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(11, 3),
  };
  for (const auto& raw : requests) {
    test::HttpConnection c(srv.port());
    ASSERT_TRUE(c.send(raw));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "too big for /own (a)");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.wait_closed());
  }
  // A body within the limit still goes to the handler, so the callback is used only for bodies
  // that are too large.
  auto fits = srv.request("POST", "/own", {}, std::string(10, 'x'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "got 10");
}

TEST_F(BodyLimitTest, ExpectContinue) {
  test::HttpConnection c(srv.port());
  // The body is held back until the server sends its interim 100 reply.
  ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read_reply();
  ASSERT_TRUE(interim) << interim.error().message;
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 5");

  // Over the limit: no go-ahead, straight to 413.
  test::HttpConnection c2(srv.port());
  ASSERT_TRUE(
      c2.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\nExpect: 100-continue\r\n\r\n"));
  auto refused = c2.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  // An Expect value other than 100-continue is answered with 417, even for a body that fits.
  auto odd = srv.request("POST", "/small", {{"Expect", "something-else"}}, "x");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 417);
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoing remote_addr lets a test compare the peer address and port across requests.
    srv.router.handle("GET /peer", [](Request& r, Response& w) { w.body = r.remote_addr; });
    srv.router.handle("GET /slow", [](Request&, Response& w) {
      std::this_thread::sleep_for(100ms);
      w.body = "slow";
    });
    srv.router.handle("GET /fast", text("fast"));
    srv.router.handle("POST /echo", [](Request& r, Response& w) { w.body = r.body; });
    // No Content-Type is set here, so the type in the reply comes from the server looking at the
    // body.
    srv.router.handle("GET /raw", [](Request&, Response& w) { w.body = "<html><body>hi</body></html>"; });
    srv.router.handle("GET /inject",
                      [](Request&, Response& w) { w.headers.set("X-Test", "a\r\nInjected: 1"); });
    srv.router.handle("GET /throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
    srv.start();
  }
  // The time-out cases: the header and body time-outs short, the whole-body time long.
  void restart_with_short_timeouts() {
    // The running Server was built from the old options, so it is stopped before they change.
    srv.stop();
    srv.options.header_timeout = 1s;
    srv.options.body_timeout = 10min;
    srv.start();
  }
  TestServer srv;
};

TEST_F(ConnectionTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  test::HttpConnection c(srv.port());
  auto a = c.request("GET", "/peer");
  auto b = c.request("GET", "/peer");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);  // same peer port: the same connection
  EXPECT_TRUE(a->body.starts_with("127.0.0.1:")) << a->body;
  EXPECT_FALSE(a->has_header("Connection"));
  EXPECT_FALSE(a->header("Date").empty());
  EXPECT_EQ(a->header("Content-Length"), std::to_string(a->body.size()));
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  test::HttpConnection c(srv.port());
  // Four requests go out in one write. The 100 ms /slow comes first, yet replies must follow the
  // sending order. The POST body "abc" runs straight into the next request line, so the parser
  // must stop after exactly 3 bytes.
  ASSERT_TRUE(c.send(
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"slow", "fast", "abc", "fast"}) {
    auto r = c.read_reply();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, want);
  }
}

// HTTP/1.0 closes by default, an explicit keep-alive on 1.0 is echoed and keeps the connection
// open for another request, and Connection: close on 1.1 is echoed and honoured.
TEST_F(ConnectionTest, Http10AndConnectionClose) {
  {
    test::HttpConnection c(srv.port());
    ASSERT_TRUE(c.send("GET /fast HTTP/1.0\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    test::HttpConnection c(srv.port());
    ASSERT_TRUE(c.send("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    auto again = c.request("GET", "/fast");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "fast");
  }
  {
    test::HttpConnection c(srv.port());
    auto r = c.request("GET", "/fast", {{"Connection", "close"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.wait_closed());
  }
}

TEST_F(ConnectionTest, MalformedRequestsGet400AndClose) {
  // The cases include a missing or doubled Host, a bad or doubled Content-Length, a bad escape, a
  // path without a leading slash, an unknown version, and a space in a header name. Unknown
  // transfer codings get 501, while chunked on HTTP/1.0 gets 400.
  const std::pair<const char*, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /fast HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET fast HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /fast HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nBad Header: y\r\n\r\n", 400},
      // Bodies whose length is ambiguous: a smuggled second request must not be served.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /fast HTTP/1.1\r\nHost: "
       "x\r\n\r\n",
       501},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      // Obsolete line folding, in the header and in a trailer.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n 0\r\n\r\nabc", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n0\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n b\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\r\n b\r\n\r\n", 400},
  };
  for (const auto& [raw, status] : cases) {
    test::HttpConnection c(srv.port());
    ASSERT_TRUE(c.send(raw));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << raw << ": " << r.error().message;
    EXPECT_EQ(r->status, status) << raw;
    EXPECT_TRUE(c.wait_closed()) << raw;
    // After the close nothing more is readable, so a second request hidden behind an ambiguous
    // body was never served.
    EXPECT_FALSE(c.read_reply()) << raw;  // nothing after the error reply
  }
}

TEST_F(ConnectionTest, OversizedHeaderGets431) {
  srv.stop();
  // The 8000-byte header value below is well over this limit.
  srv.options.max_header_bytes = 4096;
  srv.start();
  test::HttpConnection c(srv.port());
  ASSERT_TRUE(c.send("GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 431);
}

TEST_F(ConnectionTest, HalfSentHeaderGets408AfterTheHeaderTimeout) {
  restart_with_short_timeouts();
  test::HttpConnection c(srv.port());
  auto start = std::chrono::steady_clock::now();
  // The request stops partway through a header line.
  ASSERT_TRUE(c.send("GET /fast HTTP/1.1\r\nHo"));
  EXPECT_TRUE(c.wait_closed());
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  auto took = std::chrono::steady_clock::now() - start;
  // The 408 arrives no sooner than header_timeout after the partial header, and within kTimerSlack
  // of it.
  EXPECT_GE(took, srv.options.header_timeout);
  EXPECT_LT(took, srv.options.header_timeout + test::kTimerSlack);
}

TEST_F(ConnectionTest, IdleKeptAliveConnectionIsClosedAfterTheHeaderTimeout) {
  // The idle wait between kept-alive requests counts against the header time-out.
  restart_with_short_timeouts();
  test::HttpConnection c(srv.port());
  ASSERT_TRUE(c.request("GET", "/fast"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.wait_closed());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);  // from the reply's last byte, which left the server a little earlier
  EXPECT_LT(took, srv.options.header_timeout + test::kTimerSlack);
}

TEST_F(ConnectionTest, StalledBodyIsDisconnectedAfterTheBodyTimeout) {
  restart_with_short_timeouts();
  test::HttpConnection c(srv.port());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(c.wait_closed());
  // The body stalls after 3 of 10 bytes. The connection still closes within about header_timeout
  // even though body_timeout is ten minutes, so the stall is cut by the shorter time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, srv.options.header_timeout + test::kTimerSlack);
}

TEST_F(ConnectionTest, RepliesAreSniffedAndHeaderValuesCannotSplitTheReply) {
  auto r = srv.get("/raw");
  ASSERT_TRUE(r);
  // The body begins with an HTML tag, so the derived type is HTML.
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");

  auto inj = srv.get("/inject");
  ASSERT_TRUE(inj);
  // Each of CR and LF becomes a space, which gives the two spaces; no separate Injected header
  // appears, and the empty body has length 0.
  EXPECT_EQ(inj->header("X-Test"), "a  Injected: 1");
  EXPECT_FALSE(inj->has_header("Injected"));
  EXPECT_EQ(inj->header("Content-Length"), "0");
}

TEST_F(ConnectionTest, ThrowingHandlerGets500AndTheConnectionCloses) {
  test::LogCapture log;
  test::HttpConnection c(srv.port());
  auto r = c.request("GET", "/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(c.wait_closed());
  // Exactly one log line is written for the throw, and it ends with the exception's message.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(": boom")) << lines[0];
}

// Deferred replies: written once both the handler returned and its resume came, whichever is
// second, in order behind a pipelined request; a resume dropped uncalled answers 500.
TEST(DeferredReply, WrittenOnceResumedInOrderAndDroppedIs500) {
  TestServer srv;
  // These threads finish the deferred replies. They hold the Response by reference, so they are
  // joined only at the very end, after the server stops.
  std::vector<std::thread> later;
  // Handlers run on several worker threads, and each one pushes into later, so mu guards it.
  std::mutex mu;
  srv.router.handle("GET /later", [&](Request&, Response& w) {
    auto resume = w.defer();
    std::lock_guard lock(mu);
    // The resume callable is copied into the thread and the Response is captured by reference; the
    // reply is written only once the thread calls resume about 50 ms later.
    later.emplace_back([&w, resume] {
      std::this_thread::sleep_for(50ms);
      w.body = "later";
      resume();
    });
  });
  srv.router.handle("GET /at-once", [](Request&, Response& w) {
    auto resume = w.defer();
    w.body = "at once";
    // Here resume comes before the handler returns, so the reply waits for the return, which is
    // the second of the two events.
    resume();
  });
  srv.router.handle(
      "GET /io-later",
      [&](Request&, Response& w) {
        auto resume = w.defer();
        std::lock_guard lock(mu);
        later.emplace_back([&w, resume] {
          w.body = "io later";
          resume();
        });
      },
      RouteOptions{.run_on_io_thread = true});
  // The callable is stored and then destroyed without ever being called when the handler returns;
  // the test expects this to produce a 500.
  srv.router.handle("GET /dropped", [](Request&, Response& w) { std::function<void()> r = w.defer(); });
  srv.router.handle("GET /throws-after", [&](Request&, Response& w) {
    auto resume = w.defer();
    {
      std::lock_guard lock(mu);
      later.emplace_back([&w, resume] {
        std::this_thread::sleep_for(50ms);
        w.body = "kept";
        resume();
      });
    }
    // The throw comes after defer, so the reply is still the one the thread writes, and the
    // exception is only logged.
    throw std::runtime_error("after defer");
  });
  srv.router.handle("GET /fast", text("fast"));
  srv.start();
  test::HttpConnection c(srv.port());
  // /later resumes about 50 ms after /fast could be answered, yet the replies must come in sending
  // order.
  ASSERT_TRUE(
      c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /at-once HTTP/1.1\r\nHost: x\r\n\r\nGET /io-later HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"later", "fast", "at once", "io later"}) {
    auto r = c.read_reply();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
  }
  auto dropped = c.request("GET", "/dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 500);
  // The capture starts here, so only the /throws-after exception is counted.
  test::LogCapture log;
  // A throw after the reply was deferred leaves it to its resume.
  test::HttpConnection c2(srv.port());
  auto kept = c2.request("GET", "/throws-after");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "kept");
  EXPECT_EQ(log.count("after defer"), 1u);
  srv.stop();
  // Joining waits for every resume thread, so none is left running when later and srv are
  // destroyed.
  for (auto& t : later) t.join();
}

// A handler that holds a worker until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // open is guarded by mu, and the wait predicate reads it under that lock.
  bool open = false;
  // entered is atomic because wait_entered polls it from the test thread without taking mu.
  std::atomic<int> entered{0};
  Handler handler() {
    return [this](Request&, Response& w) {
      ++entered;
      std::unique_lock lock(mu);
      // The handler blocks its worker thread here until release is called.
      cv.wait(lock, [&] { return open; });
      w.body = "done";
    };
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait_entered(int n) {
    return test::eventually([&] { return entered.load() >= n; });
  }
};

// With one worker and a queue capacity of 1, the first request holds the worker, one more waits in
// the queue, and a third is refused with 503.
TEST(WorkerPool, FullQueueAnswers503AndIoThreadRoutesStillAnswer) {
  Gate gate;
  TestServer srv;
  srv.options.worker_threads = 1;
  srv.options.queue_capacity = 1;
  srv.router.handle("GET /block", gate.handler());
  srv.router.handle("GET /static", text("static"), RouteOptions{.run_on_io_thread = true});
  srv.start();

  test::HttpConnection first(srv.port()), second(srv.port()), third(srv.port());
  ASSERT_TRUE(first.send(test::format_request("GET", "/block", {}, {})));
  ASSERT_TRUE(gate.wait_entered(1));
  ASSERT_EQ(gate.entered.load(), 1);
  // One of the next two waits in the queue; the other, whichever came second, is refused at once.
  ASSERT_TRUE(second.send(test::format_request("GET", "/block", {}, {})));
  ASSERT_TRUE(third.send(test::format_request("GET", "/block", {}, {})));
  // Only the refused connection can be answered while the worker is blocked, so whichever answers
  // first is the refused one.
  test::HttpConnection* refused = test::first_answered(second, third);
  ASSERT_TRUE(refused);
  test::HttpConnection& queued = refused == &second ? third : second;
  auto busy = refused->read_reply();
  ASSERT_TRUE(busy) << busy.error().message;
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("Content-Type"), "text/plain; charset=utf-8");

  // The only worker is stuck, yet the I/O-thread route answers.
  auto fast = srv.get("/static");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "static");

  // The queued request gets nothing until the worker is freed.
  EXPECT_FALSE(queued.readable());
  gate.release();
  auto a = first.read_reply();
  auto b = queued.read_reply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "done");
  EXPECT_EQ(b->body, "done");
}

// A flood of requests from many blocks of four networks waits for the one worker: a fresh
// client's request is served after at most one request of each waiting network, not after the
// whole backlog. By default every request waits its turn; a queue of a given capacity holds a
// block's share at most, and a fresh client's request takes the place of the flood's newest.
TEST(WorkerPool, AFloodOfWaitingRequestsLeavesAFreshClientServedInTurn) {
  struct Case {
    size_t capacity;
    size_t refused, given_way;  // of the flood's 32: past a block's share, then for the fresh one
  };
  // With capacity 0 all 32 flood requests wait and none is refused. With 16, one request per block
  // is kept (16 blocks, four per network), 16 are refused, and one more gives way to the fresh
  // client.
  const Case cases[] = {{0, 0, 0}, {16, 16, 1}};  // 16: one request a block, four a network
  for (const auto& c : cases) {
    Gate gate;
    std::mutex mu;
    std::vector<std::string> order;  // the peers of /work, as the worker took them
    TestServer srv;
    srv.options.worker_threads = 1;
    srv.options.queue_capacity = c.capacity;
    srv.router.handle("GET /block", gate.handler());
    srv.router.handle("GET /work", [&](Request& r, Response& w) {
      std::lock_guard lock(mu);
      // Only the address is kept; the port after the last colon is dropped.
      order.push_back(r.remote_addr.substr(0, r.remote_addr.rfind(':')));
      w.body = "done";
    });
    srv.start();
    // The destructor frees the held worker on every exit, including a failed ASSERT, so the server
    // can stop.
    struct Release {  // the held worker goes on whatever the test's end
      Gate& g;
      ~Release() { g.release(); }
    } release{gate};
    // The last argument is the client's source address, here different from every flood address.
    test::HttpConnection first(srv.port(), "127.0.0.1", test::kPatience, "127.0.0.50");
    ASSERT_TRUE(first.send(test::format_request("GET", "/block", {}, {})));
    ASSERT_TRUE(gate.wait_entered(1));

    std::vector<std::unique_ptr<test::HttpConnection>> flood;
    // The flood comes from 127.0.net.block: 4 networks times 4 blocks times 2 requests gives 32
    // connections.
    for (int net = 1; net <= 4; ++net)
      for (int block = 1; block <= 4; ++block)
        for (int i = 0; i < 2; ++i) {
          const std::string from = "127.0." + std::to_string(net) + "." + std::to_string(block);
          flood.push_back(
              std::make_unique<test::HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from));
          ASSERT_TRUE(flood.back()->send(test::format_request("GET", "/work", {}, {})));
        }
    // The worker is blocked, so any reply a flood connection has by now is a refusal; the replies
    // are checked as 503 below.
    auto refused = [&] {
      size_t n = 0;
      for (auto& f : flood) n += f->readable() ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(test::eventually([&] { return refused() == c.refused && srv.queued() == 32 - c.refused; }))
        << refused();
    test::HttpConnection fresh(srv.port(), "127.0.0.1", test::kPatience, "127.0.9.9");
    ASSERT_TRUE(fresh.send(test::format_request("GET", "/work", {}, {})));
    // For capacity 16 the queue stays at 16, because one flood request (33 - 16 - 1) is refused to
    // make room; for capacity 0 all 33 wait.
    ASSERT_TRUE(test::eventually([&] {
      return refused() == c.refused + c.given_way && srv.queued() == 33 - c.refused - c.given_way;
    }));
    EXPECT_FALSE(fresh.readable());
    EXPECT_EQ(test::expect_replies(flood, 503), c.refused + c.given_way);

    gate.release();
    auto served = fresh.read_reply();
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_EQ(served->body, "done");
    // That is 33 served for capacity 0, and 16 for capacity 16.
    const size_t answered = 33 - c.refused - c.given_way;
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(mu);
      return order.size() == answered;
    }));
    std::lock_guard lock(mu);
    auto at = std::find(order.begin(), order.end(), "127.0.9.9") - order.begin();
    // The fresh client is at most fifth, so at most one request from each of the four networks ran
    // before it.
    EXPECT_LE(at, 4) << c.capacity << ": after one request of each of the four networks at most";
  }
}

// A worker whose work throws logs it and takes the next item; the process goes on.
TEST(WorkerPool, AThrowIsLoggedAndTheWorkerGoesOn) {
  test::LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> done;
  {
    // One worker and a queue of 4; item 1 throws, item 2 must still be processed.
    WorkerPool<int> pool(1, 4, [&](int& item) {
      if (item == 1) throw std::runtime_error("boom");
      std::lock_guard lock(mu);
      done.push_back(item);
      cv.notify_all();
    });
    pool.start();
    for (int item : {1, 2}) ASSERT_TRUE(pool.try_submit(item));
    std::unique_lock lock(mu);
    // The wait is for item 2 to be recorded; the pool goes out of scope before the checks below.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !done.empty(); }));
  }
  EXPECT_EQ(done, std::vector<int>{2});
  EXPECT_EQ(log.count("http: worker: boom"), 1u);
}

TEST(Listen, AddressInUseAndDualStackPeers) {
  TestServer first;
  // Listening on all interfaces accepts both IPv4 and IPv6 clients.
  first.options.address = ":0";  // all interfaces
  first.router.handle("GET /peer", [](Request& r, Response& w) { w.body = r.remote_addr; });
  first.start();
  // An IPv4 client of a dual-stack listener is reported as IPv4.
  auto r = first.get("/peer");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;

  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  // This second server asks for the port the first already holds, so its listen fails with the
  // system's reason in the message.
  Server second(ServerOptions{.address = addr}, text("x"), {});
  auto l = second.listen();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "listen tcp " + addr + ": address already in use");

  // An address with no port is refused by listen.
  Server bad(ServerOptions{.address = "127.0.0.1"}, text("x"), {});
  EXPECT_FALSE(bad.listen());
}

TEST(Listen, Ipv6PeersAreBracketed) {
  TestServer srv;
  srv.options.address = "[::1]:0";
  srv.router.handle("GET /peer", [](Request& r, Response& w) { w.body = r.remote_addr; });
  srv.start();
  test::HttpConnection c(srv.port(), "::1");
  auto r = c.request("GET", "/peer");
  ASSERT_TRUE(r);
  // IPv6 peer addresses are written in brackets, so the port after them cannot be mixed up with
  // the address.
  EXPECT_TRUE(r->body.starts_with("[::1]:")) << r->body;
}

TEST(Descriptors, EveryDescriptorIsCloseOnExec) {
  // Descriptors the process already had are left out; only the ones opened after this point are
  // checked.
  const std::set<int> inherited = test::open_descriptors();  // from whoever started the tests
  test::TempDir dir;
  // 32 << 20 is 33,554,432 bytes, more than the socket buffers hold, so the unread stream stalls
  // with the file still open.
  const std::filesystem::path big = dir.write("big.bin", std::string(32 << 20, 'b'));
  TestServer srv;
  srv.router.handle("GET /files/", file_server(dir.str(), "/files"));
  srv.start();
  test::HttpConnection idle(srv.port());
  ASSERT_TRUE(idle.request("GET", "/files/big.bin"));
  test::HttpConnection streaming(srv.port());
  ASSERT_TRUE(streaming.send(test::format_request("GET", "/files/big.bin", {}, {})));
  // The reply is being streamed now (it is larger than the socket buffers and nothing reads it).
  ASSERT_TRUE(test::eventually([&] { return test::descriptors_on(big) == 1; }));
  int checked = 0;
  for (int fd : test::open_descriptors()) {
    if (inherited.contains(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    // F_GETFD fails for a descriptor that closed between the listing and this check.
    if (flags < 0) continue;  // the directory listing's own descriptor, already closed
    std::error_code ec;
    // The link target is read only to name the descriptor in a failure message.
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " -> " << target;
    ++checked;
  }
  // More than five checked shows the loop really saw the server's listener, connections, and file.
  EXPECT_GT(checked, 5);
  auto r = streaming.read_reply();
  ASSERT_TRUE(r);
  // Reading the whole body afterwards shows the stream went on intact after the check.
  EXPECT_EQ(r->body.size(), 32u << 20);
}

}  // namespace
}  // namespace zb::http
