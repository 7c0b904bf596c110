// Serves a directory under /static/ (on the I/O threads, as the product serves its assets), a
// fixed text at /hello and the size of a body POSTed to /upload (on the worker pool), until
// SIGINT or SIGTERM.
//   zb_http_bench_server --root DIR [--port N] [--io-threads N] [--workers N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "http/file_server.h"
#include "http/router.h"
#include "http/server.h"

int main(int argc, char** argv) {
  using namespace zb::http;
  std::string root = ".";
  ServerOptions opt;
  opt.address = "127.0.0.1:18311";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--root")
      root = v;
    else if (k == "--port")
      opt.address = std::string("127.0.0.1:") + v;
    else if (k == "--io-threads")
      opt.io_threads = std::strtoul(v, nullptr, 10);
    else if (k == "--workers")
      opt.worker_threads = std::strtoul(v, nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  Router router;
  router.handle("/static/", file_server(root, "/static"), RouteOptions{.run_on_io_thread = true});
  router.handle("GET /hello", [](Request&, Response& w) {
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = "hello\n";
  });
  // Takes bodies up to 16 MiB (bench/http_memory.sh measures the memory they hold).
  router.handle(
      "POST /upload",
      [](Request& r, Response& w) {
        w.headers.set("Content-Type", "text/plain; charset=utf-8");
        w.body = "got " + std::to_string(r.body.size()) + "\n";
      },
      RouteOptions{.body_limit = 16 << 20});
  Server server(
      opt, [&router](Request& r, Response& w) { router.serve(r, w); },
      [&router](std::string_view m, std::string_view p) { return router.options_for(m, p); });
  if (auto l = server.listen(); !l) {
    std::fprintf(stderr, "%s\n", l.error().message.c_str());
    return 1;
  }

  // Stop on SIGINT/SIGTERM: the signals are blocked everywhere and taken by one thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([&] {
    int sig;
    sigwait(&set, &sig);
    server.stop();
  });
  std::printf("listening on %u\n", server.port());
  std::fflush(stdout);
  auto r = server.run();
  waiter.join();
  return r ? 0 : 1;
}
