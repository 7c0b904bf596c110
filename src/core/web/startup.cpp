#include "core/web/startup.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/brand.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/handler_chain.h"
#include "core/web/middleware.h"
#include "core/web/session.h"
#include "core/web/static_files.h"
#include "core/web/stop_signal.h"
#include "db/cancel.h"
#include "http/server.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::core {

namespace {

// At a stop the requests already read have the server's grace (5 s) for their replies; a
// statement of theirs still running this long after the stop began is given up (db/cancel.h), so
// that a hung database holds no handler, and with it the stop, for its read time-out, and the
// handler still has time to answer.
constexpr std::chrono::milliseconds kRequestStatementsAtStop{4000};

int fatal(const char* format, const std::string& cause) {
  util::logf(format, cause);
  return 1;
}

std::string config_path_from(int argc, char** argv) {
  if (argc > 1 && !util::trim(argv[1]).empty()) return util::trim(argv[1]);
  return "config.json";
}

// An installed server whose database cannot be reached at start: serving begins anyway (the
// handler chain answers 503 while database_awaited holds), and a thread of its own tries again,
// every second at first and every 5 s at most, until the database answers; it then runs the
// installed steps and clears the flag. Its end stops a wait that is still going on; installed
// steps that have begun are waited for.
class DatabaseWait {
 public:
  DatabaseWait(ConfigPtr cfg, std::function<void()> installed_steps)
      : cfg_(std::move(cfg)), installed_steps_(std::move(installed_steps)) {
    set_database_awaited(true);
    thread_ = std::jthread(
        [this](std::stop_token stop) { util::run_logged("[boot] database wait", [&] { loop(stop); }); });
  }
  // Ends a wait still going on (the stop request wakes it) and joins the thread.
  ~DatabaseWait() = default;
  DatabaseWait(const DatabaseWait&) = delete;
  DatabaseWait& operator=(const DatabaseWait&) = delete;

 private:
  void loop(const std::stop_token& stop) {
    auto pause = std::chrono::seconds(1);
    const auto began = std::chrono::steady_clock::now();
    for (int tries = 1;; ++tries) {
      {
        std::unique_lock lock(mu_);
        (void)cv_.wait_for(lock, stop, pause, [] { return false; });  // the pause, or the stop
      }
      if (stop.stop_requested()) return;
      if (auto d = InitDB(cfg_.get()); !d) {
        pause = std::min(pause * 2, std::chrono::seconds(5));
        continue;
      }
      const auto waited =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
      util::logf("[boot] database reachable after %d s (%d tries): starting the installed services",
                 waited.count(), tries);
      if (installed_steps_) installed_steps_();
      set_database_awaited(false);
      util::logf("[boot] serving with the database");
      return;
    }
  }

  ConfigPtr cfg_;
  std::function<void()> installed_steps_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: it stops and joins before the members it uses go
};

enum class DatabaseState { open, awaited, fatal };

// Database by mode. An installed server with bad connection parameters cannot start; one whose
// database does not answer starts and waits for it.
DatabaseState open_database(const ConfigPtr& cfg) {
  if (IsInstalled()) {
    if (auto p = conn_params_from_config(cfg->database); !p) {
      util::logf("db: %v", p.error().message);
      return DatabaseState::fatal;
    }
    auto d = InitDB(cfg.get());
    if (!d) {
      util::logf("db: %v; serving 503 until the database answers", d.error().message);
      return DatabaseState::awaited;
    }
    return DatabaseState::open;
  }
  auto d = InitDB(cfg.get());
  if (!d) {
    util::logf("[boot] db not ready (install mode): %v", d.error().message);
    return DatabaseState::open;
  }
  EnsureInstallLockForExisting();
  return DatabaseState::open;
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
  // Parsed now, so that a broken page file stops the start, and the first visitor's page does not
  // wait for the whole set to be parsed and compiled.
  if (auto r = ReloadTemplates(); !r) return fatal("templates: %v", r.error().message);
  if (hooks.settings_steps) hooks.settings_steps();

  const DatabaseState database = open_database(*cfg);
  if (database == DatabaseState::fatal) return 1;
  if (hooks.boot_checks) hooks.boot_checks();
  std::optional<DatabaseWait> database_wait;
  if (database == DatabaseState::awaited) {
    if (hooks.awaited_steps) hooks.awaited_steps();
    database_wait.emplace(*cfg, hooks.installed_steps);
  } else if (IsInstalled() && hooks.installed_steps)
    hooks.installed_steps();

  http::Router router;
  registerStatic(router, *root);
  if (hooks.register_routes) hooks.register_routes(router);
  // Every statement a request runs on its handler's thread, for the bound of a stop.
  db::Cancel request_statements;
  http::Handler chain = [&request_statements,
                         inner = build_handler_chain([&router](http::Request& r, http::Response& w) {
                           router.serve(r, w);
                         })](http::Request& r, http::Response& w) {
    db::CancelScope cancellable(&request_statements);
    inner(r, w);
  };

  http::raise_descriptor_limit();
  http::ServerOptions opt;
  opt.address = Addr();
  if (auto c = GetConfig(); c && c->server.max_connections > 0)
    opt.max_connections = static_cast<size_t>(c->server.max_connections);
  opt.own_reply_headers = set_security_headers;
  opt.shared_peer = is_trusted_proxy;  // behind a proxy its clients' bounds are the proxy's
  http::Server server(opt, chain,
                      [&router](std::string_view m, std::string_view p) { return router.options_for(m, p); });
  if (auto l = server.listen(); !l) {
    // The background work the installed steps started ends before the process does (a thread
    // still running when the statics go would abort it).
    util::logf("server: %v", l.error().message);
    database_wait.reset();
    if (hooks.shutdown_steps) hooks.shutdown_steps();
    return 1;
  }
  util::logf("%s %s listening on %s (ProductCode=%s)", GetProductDisplayName(), get_build_version(),
             opt.address, GetProductCode());
  Result<void> served;
  {
    std::optional<db::CancelLater> request_statements_bound;  // set on the signal's thread, which ends first
    StopSignal stop(
        [&](int sig) {
          util::logf("[boot] %s: stopping", signal_name(sig));
          server.stop();
          request_statements_bound.emplace(request_statements, kRequestStatementsAtStop);
          if (hooks.stop_begins) hooks.stop_begins();
        },
        [](int sig) {
          util::logf("[boot] %s again: exiting before the stop finished", signal_name(sig));
          std::_Exit(1);
        });
    served = server.run();
    database_wait.reset();  // a wait still going on ends; installed steps begun finish first
    if (hooks.shutdown_steps) hooks.shutdown_steps();
  }
  if (!served) return fatal("server: %v", served.error().message);
  util::logf("[boot] stopped");
  return 0;
}

}  // namespace zb::core
