#pragma once
// The process entry: configuration, services in their fixed order, the route table and the
// server. The features plug in through the hooks; the result is the process exit status.
#include <functional>

#include "http/router.h"

namespace zb::core {

struct StartupHooks {
  // Runs once on an installed server after the database is open, before the routes are built.
  std::function<void()> installed_steps;
  // Registers every route except the static ones.
  std::function<void(http::Router&)> register_routes;
};

int run_server(int argc, char** argv, const StartupHooks& hooks);

}  // namespace zb::core
