#pragma once
// An HTTP server on a free loopback port, run on its own thread for the length of a test.
// Header only: a suite that includes it links zb_http.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace zb::test {

// How late a time-out a test set may fire on a busy machine: the upper bound of checks that tell
// a short time-out from a longer limit. Below the server's default time-outs (10 s and more).
inline constexpr std::chrono::seconds kTimerSlack{8};

inline http::ServerOptions test_options() {
  http::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.io_threads = 2;
  o.worker_threads = 4;
  return o;
}

class TestServer {
 public:
  http::Router router;
  http::ServerOptions options = test_options();
  http::Middleware middleware;  // optional, wraps the router

  ~TestServer() { stop(); }

  void start() {
    http::Handler root = [this](http::Request& r, http::Response& w) { router.serve(r, w); };
    if (middleware) root = middleware(root);
    server_ = std::make_unique<http::Server>(
        options, root, [this](std::string_view m, std::string_view p) { return router.options_for(m, p); });
    auto l = server_->listen();
    ASSERT_TRUE(l.has_value()) << l.error().message;
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  // The server's stop, without waiting for it to end (stop() still does).
  void begin_stop() {
    if (server_) server_->stop();
  }
  uint16_t port() const { return server_->port(); }
  size_t queued() const { return server_->queued(); }

  Result<HttpReply> get(std::string_view target, const HeaderList& h = {}) {
    return http_request(port(), "GET", target, h);
  }
  Result<HttpReply> request(std::string_view method, std::string_view target, const HeaderList& h = {},
                            std::string_view body = {}) {
    return http_request(port(), method, target, h, body);
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Of the connections, those with something to read: each holds a reply of the status (an
// answer the server gave before it let the connection go). Their number.
inline size_t expect_replies(const std::vector<std::unique_ptr<HttpConnection>>& cs, int status) {
  size_t n = 0;
  for (const auto& c : cs) {
    if (!c->readable()) continue;
    auto reply = c->read_reply();
    EXPECT_TRUE(reply) << reply.error().message;
    if (reply) EXPECT_EQ(reply->status, status) << reply->body;
    ++n;
  }
  return n;
}

// A handler that answers with a fixed text.
inline http::Handler text(std::string body) {
  return [body = std::move(body)](http::Request&, http::Response& w) {
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = body;
  };
}

}  // namespace zb::test
