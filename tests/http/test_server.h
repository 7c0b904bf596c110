/*
 * Bundles a Router, options and optional middleware that a test fills before start(); start()
 * builds the Server from them, listens, and runs it on a thread, while stop(), also run by the
 * destructor, stops, joins and drops it so start() may run again.
 */
#pragma once
// A Server on a free loopback port, run on its own thread for the length of a test.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "http/server.h"
#include "support/http_client.h"

namespace zb::http::testing {

inline ServerOptions test_options() {
  ServerOptions o;
  // Port 0 lets the system choose a free port.
  o.address = "127.0.0.1:0";
  o.io_threads = 2;
  o.worker_threads = 4;
  return o;
}

class TestServer {
 public:
  Router router;
  ServerOptions options = test_options();
  Middleware middleware;  // optional, wraps the router

  ~TestServer() { stop(); }

  void start() {
    // The root captures this, so the router must outlive the Server.
    Handler root = [this](Request& r, Response& w) { router.serve(r, w); };
    if (middleware) root = middleware(root);
    server_ = std::make_unique<Server>(
        options, root, [this](std::string_view m, std::string_view p) { return router.options_for(m, p); });
    auto l = server_->listen();
    // A failed ASSERT returns from start() early, with no thread started.
    ASSERT_TRUE(l.has_value()) << l.error().message;
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  void stop() {
    // Does nothing before start() or after an earlier stop().
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  uint16_t port() const { return server_->port(); }

  Result<test::HttpReply> get(std::string_view target, const test::HeaderList& h = {}) {
    return test::http_request(port(), "GET", target, h);
  }
  Result<test::HttpReply> request(std::string_view method, std::string_view target,
                                  const test::HeaderList& h = {}, std::string_view body = {}) {
    return test::http_request(port(), method, target, h, body);
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// A handler that answers with a fixed text.
inline Handler text(std::string body) {
  return [body = std::move(body)](Request&, Response& w) {
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = body;
  };
}

}  // namespace zb::http::testing
