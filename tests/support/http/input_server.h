#pragma once
// The serving loop of the browser tests' own servers: the handler on a free loopback port,
// "listening PORT" on standard output once it accepts connections, and a clean stop when
// standard input closes (the driving script went away). Header only: link zb_http.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "http/server.h"

namespace zb::test {

// address: where to listen; ready_suffix: text printed after the port on the ready line.
inline Result<void> ServeUntilInputCloses(const http::Router& router, http::Handler chain,
                                          const std::string& address = "127.0.0.1:0",
                                          const std::string& ready_suffix = "") {
  http::ServerOptions opt;
  opt.address = address;
  opt.io_threads = 2;
  opt.worker_threads = 4;
  http::Server server(opt, std::move(chain),
                      [&router](std::string_view m, std::string_view p) { return router.options_for(m, p); });
  if (auto l = server.listen(); !l) return l;
  Result<void> ran;
  std::thread serving([&] { ran = server.run(); });
  std::cout << "listening " << server.port() << ready_suffix << std::endl;
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  server.stop();
  serving.join();
  return ran;
}

}  // namespace zb::test
