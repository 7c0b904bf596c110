#pragma once
// Pieces every browser-check server repeats: the source directory argument, a project made
// from it as the working directory, and the captcha peek the checks sign in with.
// Header only: link the accounts library.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/captcha.h"
#include "http/router.h"
#include "support/db/installed_project.h"

namespace zb::test {

// The source directory given on the command line, absolute, normalised, without a trailing "/".
inline std::string SourceDirArg(const char* arg) {
  std::string source = std::filesystem::absolute(arg).lexically_normal().string();
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  return source;
}

// An installed project of the source tree whose temporary root becomes the working directory.
inline Result<std::unique_ptr<InstalledProject>> InstalledProjectAsWorkingDir(const std::string& source,
                                                                              std::string_view name,
                                                                              const std::string& config) {
  auto project = InstalledProject::Create(source, name, config);
  if (!project) return project;
  std::error_code ec;
  std::filesystem::current_path((*project)->root(), ec);
  if (ec) return fail("working directory: " + ec.message());
  return project;
}

// GET /test/captcha?key=K answers the code stored for key K (404 for none).
inline void AddCaptchaPeek(http::Router& r) {
  r.handle("GET /test/captcha", [](http::Request& q, http::Response& w) {
    auto code = accounts::GetCaptchaStore().Get(q.query.get("key"));
    if (!code) return w.not_found();
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = *code;
  });
}

}  // namespace zb::test
