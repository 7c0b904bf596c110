#pragma once
// The install gate, third layer of the handler chain.
//
// Not installed: only the wizard and a few harmless paths pass (installPathAllowed); everything
// else is redirected (302) to "/install". Installed: every "/api/install" path answers the
// plain-text 404; when the server became installed while this process runs without a database
// (NeedsPostInstallRestart), "/api/" paths answer 503 with kInstallRestartReply and every other
// path the restart page. While an installed server waits for its database (database_awaited),
// everything but "/static/" and "/assets/" answers 503 with Retry-After (serve_database_awaited).
// The marker is examined on every request, nothing is cached.
#include <string>
#include <string_view>

#include "http/router.h"

namespace zb::core {

// Exactly these 81 bytes, no newline after them.
inline constexpr std::string_view kInstallRestartReply =
    R"({"success":false,"message":"Installation completed. Please restart the service."})";

// "/install", "/favicon.ico", "/robots.txt", "/sitemap.xml" exactly; anything under "/api/install"
// (also "/api/installer"), "/static/", "/assets/", "/api/captcha". Tested on the raw text.
bool installPathAllowed(std::string_view path);
http::Handler InstallCheckMiddleware(http::Handler next);
// 503 "unavailable" (the JSON error envelope for "/api/" and "/collect", plain text otherwise)
// with Retry-After: 5 and no-store.
void serve_database_awaited(const http::Request& r, http::Response& w);
// The self-contained 503 page asking for a restart, in English or Chinese.
void ServeInstallRestartRequired(http::Response& w, const http::Request& r);
// The install language folder of the cookies zb_install_lang or lang, else of the brand's default
// locale, else "en".
std::string resolveRestartPromptLang(const http::Request& r);

}  // namespace zb::core
