#include "core/web/startup.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/brand.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "core/project_root.h"
#include "core/web/handler_chain.h"
#include "core/web/middleware.h"
#include "core/web/static_files.h"
#include "core/web/stop_signal.h"
#include "http/server.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::core {

namespace {

int fatal(const char* format, const std::string& cause) {
  util::logf(format, cause);
  return 1;
}

std::string config_path_from(int argc, char** argv) {
  if (argc > 1 && !util::trim(argv[1]).empty()) return util::trim(argv[1]);
  return "config.json";
}

// Database by mode; false when start-up must end.
bool open_database(const ConfigPtr& cfg) {
  if (IsInstalled()) {
    auto d = InitDB(cfg.get());
    if (!d) {
      util::logf("db: %v", d.error().message);
      return false;
    }
    return true;
  }
  auto d = InitDB(cfg.get());
  if (!d) {
    util::logf("[boot] db not ready (install mode): %v", d.error().message);
    return true;
  }
  EnsureInstallLockForExisting();
  return true;
}

const char* signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

int run_server(int argc, char** argv, const StartupHooks& hooks) {
  std::string config_path = config_path_from(argc, argv);
  auto root = resolveProjectRoot(config_path);
  if (!root) return fatal("project root: %v", root.error().message);
  SetProjectRoot(*root);
  set_language_dir(*root + "/language");

  auto cfg = LoadConfig(config_path);
  if (!cfg) return fatal("load config: %v", cfg.error().message);
  SetOfficialBrand(GetProductCode(), GetBrandURL());
  if (auto r = InitLocales(); !r) return fatal("i18n: %v", r.error().message);
  if (hooks.settings_steps) hooks.settings_steps();

  if (!open_database(*cfg)) return 1;
  if (IsInstalled() && hooks.installed_steps) hooks.installed_steps();

  http::Router router;
  registerStatic(router, *root);
  if (hooks.register_routes) hooks.register_routes(router);
  http::Handler chain =
      build_handler_chain([&router](http::Request& r, http::Response& w) { router.serve(r, w); });

  http::raise_descriptor_limit();
  http::ServerOptions opt;
  opt.address = Addr();
  if (auto c = GetConfig(); c && c->server.max_connections > 0)
    opt.max_connections = static_cast<size_t>(c->server.max_connections);
  opt.own_reply_headers = set_security_headers;
  http::Server server(opt, chain,
                      [&router](std::string_view m, std::string_view p) { return router.options_for(m, p); });
  if (auto l = server.listen(); !l) {
    // The background work the installed steps started ends before the process does (a thread
    // still running when the statics go would abort it).
    util::logf("server: %v", l.error().message);
    if (hooks.shutdown_steps) hooks.shutdown_steps();
    return 1;
  }
  util::logf("%s %s listening on %s (ProductCode=%s)", GetProductDisplayName(), get_build_version(),
             opt.address, GetProductCode());
  Result<void> served;
  {
    StopSignal stop(
        [&server](int sig) {
          util::logf("[boot] %s: stopping", signal_name(sig));
          server.stop();
        },
        [](int sig) {
          util::logf("[boot] %s again: exiting before the stop finished", signal_name(sig));
          std::_Exit(1);
        });
    served = server.run();
    if (hooks.shutdown_steps) hooks.shutdown_steps();
  }
  if (!served) return fatal("server: %v", served.error().message);
  util::logf("[boot] stopped");
  return 0;
}

}  // namespace zb::core
