#pragma once
// Pieces every browser-check server repeats: the source directory argument, a project made
// from it as the working directory, the captcha peek the checks sign in with, and the bare
// stand-in pages that take the place of pages a check does not look at.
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

// A bare HTML page of a title and a body. It names its icon in the page itself: for a page that
// names none, the browser fetches /favicon.ico on its own, at a time of its choosing and out of
// the check's sight, and that answer may set cookies (the locale cookie of a visitor who has
// none). A check that swaps one device's cookies for another's would race that fetch.
inline void StandInPage(http::Response& w, std::string_view title, std::string_view body) {
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.body = "<!DOCTYPE html><title>";
  w.body.append(title);
  w.body += "</title><link rel=\"icon\" href=\"data:,\">";
  w.body.append(body);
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
