#pragma once
// The process entry: configuration, services in their fixed order, the route table and the
// server. The features plug in through the hooks; the result is the process exit status: 0
// after an orderly stop on SIGTERM or SIGINT (a second such signal ends the process at once with
// 1). An installed server whose database does not answer at start serves anyway: everything but
// the static files answers 503 until a background retry finds the database, runs the installed
// steps and lets requests through.
#include <functional>

#include "http/router.h"

namespace zb::core {

struct StartupHooks {
  // Runs once after the configuration and the language packs are loaded, in either mode, before
  // the database is opened: settings the pages carry that live beside the configuration.
  std::function<void()> settings_steps;
  // Runs once in either mode after the database step, before the installed steps: checks
  // that only log what they find.
  std::function<void()> boot_checks;
  // Runs once on an installed server after the database is open: before the routes are built, or,
  // when the database came up only after the start, on the thread that waited for it while the
  // server already answers 503.
  std::function<void()> installed_steps;
  // Runs once on an installed server whose database does not answer at start, before serving
  // begins and before the installed steps (which follow once it answers).
  std::function<void()> awaited_steps;
  // Registers every route except the static ones.
  std::function<void(http::Router&)> register_routes;
  // Runs once on the stop signal's thread when an orderly stop begins, while the server still
  // answers the requests it has read.
  std::function<void()> stop_begins;
  // Runs once after serving ended (SIGTERM or SIGINT: the server stopped accepting and every
  // handler returned), before the process ends: finishes what was accepted.
  std::function<void()> shutdown_steps;
};

int run_server(int argc, char** argv, const StartupHooks& hooks);

}  // namespace zb::core
