// The self-restart after the install: a detached shell waits a second and replaces itself with
// this executable, run with the same arguments in the same directory and environment, while this
// process ends so that the new one can bind the listening address.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/install_detail.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

extern char** environ;

namespace zb::admin {

namespace {

// Executables under CMake's own scratch directories (try-compile builds) are never restarted.
constexpr std::string_view kDevBuildMarker = "/cmakefiles/";
constexpr auto kExitDelay = std::chrono::milliseconds(600);
constexpr const char* kShell = "/bin/sh";
constexpr const char* kRestartScript = "sleep 1; exec \"$0\" \"$@\"";

std::once_flag restart_once;
std::atomic<bool> restart_scheduled{false};

// The running executable's path; a file replaced since the start (a rebuild) is named by its path,
// so the restart runs what now lies there.
Result<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return fail("executable path: " + (ec ? ec.message() : std::string("unknown")));
  std::string path = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The process's arguments after the program name.
std::vector<std::string> process_arguments() {
  auto cmdline = util::read_file("/proc/self/cmdline");
  if (!cmdline || cmdline->empty()) return {};
  std::vector<std::string> args = util::split(*cmdline, std::string_view("\0", 1));
  if (!args.empty() && args.back().empty()) args.pop_back();  // the final NUL
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Starts /bin/sh -c <script> <exe> <args...> in dir, with no descriptor but 0, 1 and 2 inherited.
Result<void> startDelayedSelf(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& dir) {
  std::vector<std::string> argv_text = {"sh", "-c", kRestartScript, exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return fail(std::strerror(e), e);
  int e = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (e == 0) e = posix_spawn(&pid, kShell, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return fail(std::strerror(e), e);
  return {};
}

bool is_dev_build(const std::string& exe) {
  return util::to_lower(exe).find(kDevBuildMarker) != std::string::npos;
}

void schedule(std::string path) {
  std::error_code ec;
  if (auto resolved = std::filesystem::canonical(path, ec); !ec && !resolved.empty())
    path = resolved.string();
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec || dir.empty()) dir = ".";
  std::vector<std::string> args = process_arguments();
  restart_scheduled = true;
  std::thread([path, args, dir] {
    std::this_thread::sleep_for(kExitDelay);
    util::run_logged("[install] self-restart", [&] {
      if (auto r = startDelayedSelf(path, args, dir); !r) {
        util::logf("[install] self-restart spawn failed: %v", r.error().message);
        return;
      }
      util::logf("[install] self-restart scheduled; exiting for clean rebinding");
      // No static destructors or exit handlers while request and worker threads still run.
      ::_exit(0);
    });
  }).detach();
}

}  // namespace

bool CanInstallSelfRestart() {
  auto exe = executable_path();
  return exe && !is_dev_build(*exe);
}

bool ScheduleInstallSelfRestart() {
  std::call_once(restart_once, [] {
    auto exe = executable_path();
    if (!exe) return util::logf("[install] self-restart: %v", exe.error().message);
    if (is_dev_build(*exe))
      return util::logf("[install] self-restart skipped: %s lies in a development build directory", *exe);
    schedule(*exe);
  });
  return restart_scheduled;
}

}  // namespace zb::admin
