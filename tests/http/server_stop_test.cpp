// The orderly stop of the HTTP server: every request it has read is answered, the connections
// that wait for a request go at once, and no new connection is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/http/test_server.h"
#include "support/wait.h"

namespace zb::http {
namespace {

using namespace std::chrono_literals;
using test::TestServer;
using test::text;

// Holds what enters it until opened.
class Latch {
 public:
  void wait() {
    ++entered_;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait_entered(int n) {
    return test::eventually([&] { return entered_.load() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> entered_{0};
};

TEST(ServerStop, AnswersEveryRequestReadAndClosesTheIdleAtOnce) {
  Latch worker, deferred;
  std::vector<std::thread> later;
  TestServer srv;
  srv.options.worker_threads = 1;
  srv.options.queue_capacity = 1;
  // Whatever the outcome, nothing is held once the test ends (before the server goes).
  struct Release {
    Latch& worker;
    Latch& deferred;
    std::vector<std::thread>& later;
    ~Release() {
      worker.open();
      deferred.open();
      for (auto& t : later)
        if (t.joinable()) t.join();
    }
  } release{worker, deferred, later};
  srv.router.handle("GET /block", [&](Request&, Response& w) {
    worker.wait();
    w.body = "done";
  });
  // A reply written by another thread once it has its answer (as /collect after the journal's
  // sync); on the I/O thread, since the only worker is held.
  srv.router.handle(
      "GET /later",
      [&](Request&, Response& w) {
        std::function<void()> resume = w.defer();
        later.emplace_back([&w, &deferred, resume] {
          deferred.wait();
          w.body = "later";
          resume();
        });
      },
      RouteOptions{.run_on_io_thread = true});
  srv.router.handle("GET /fast", text("fast"));
  srv.router.handle("POST /echo", [](Request& r, Response& w) { w.body = r.body; });
  srv.start();

  test::HttpConnection idle(srv.port()), running(srv.port()), waiting(srv.port()), partial(srv.port());
  auto first = idle.request("GET", "/fast");  // kept alive afterwards
  ASSERT_TRUE(first && first->status == 200);
  ASSERT_TRUE(running.send(test::format_request("GET", "/block", {}, {})));
  ASSERT_TRUE(worker.wait_entered(1));
  ASSERT_TRUE(waiting.send(test::format_request("GET", "/later", {}, {})));
  ASSERT_TRUE(deferred.wait_entered(1));
  // One of two requests waits in the queue of one place; the other, whichever came second, is
  // refused at once.
  test::HttpConnection one(srv.port()), two(srv.port());
  ASSERT_TRUE(one.send(test::format_request("GET", "/block", {}, {})));
  ASSERT_TRUE(two.send(test::format_request("GET", "/block", {}, {})));
  test::HttpConnection* full = test::first_answered(one, two);
  ASSERT_TRUE(full);
  auto busy = full->read_reply();
  ASSERT_TRUE(busy && busy->status == 503);
  test::HttpConnection& queued = full == &one ? two : one;
  // A request whose header has been read (the interim reply says so) and whose body has not.
  ASSERT_TRUE(
      partial.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  auto go_on = partial.read_reply();
  ASSERT_TRUE(go_on && go_on->status == 100);

  srv.begin_stop();
  // While a handler and a deferred reply are still under way: the idle connection is closed,
  // the request no worker took and the partly sent one get 503.
  EXPECT_TRUE(idle.wait_closed());
  auto refused = queued.read_reply();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Connection"), "close");
  auto cut = partial.read_reply();
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->status, 503);
  // No new connection is taken.
  EXPECT_THROW(test::HttpConnection(srv.port()).request("GET", "/fast"), std::runtime_error);

  // The handler and the deferred reply end: both are answered, and their connections close.
  worker.open();
  deferred.open();
  for (auto* c : {&running, &waiting}) {
    auto r = c->read_reply();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c->wait_closed());
  }
  srv.stop();
}

}  // namespace
}  // namespace zb::http
