/*
 * Decides for each request, from the install marker and the database state, whether it goes on
 * down the chain, is redirected to the wizard or gets a 503. InstallCheckMiddleware makes that
 * choice; installPathAllowed lists the paths open before install, and the two serve functions
 * build the 503 replies. The restart page takes its language from cookies through
 * resolveRestartPromptLang and is built from fixed texts and a fixed style.
 */
#include "core/web/install_gate.h"

#include "core/brand.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "core/web/reply.h"
#include "core/web/static_files.h"
#include "util/html.h"
#include "util/strings.h"

namespace zb::core {

namespace {

constexpr std::string_view kOpenExact[] = {"/install", "/favicon.ico", "/robots.txt", "/sitemap.xml"};
constexpr std::string_view kOpenPrefixes[] = {"/api/install", "/static/", "/assets/", "/api/captcha"};

struct RestartTexts {
  const char* title;
  const char* message;
  const char* button;
};

constexpr RestartTexts kRestartEnglish = {
    "Restart Required",
    "Installation completed successfully, but the application must be restarted before it can work "
    "normally (language packs, database, and templates load only after restart).\n\n"
    "Please stop the current process and start it again (for example, run start.bat again).",
    "Got it"};

constexpr RestartTexts kRestartChinese = {
    "需要重启服务",
    "安装已成功，但必须重启项目服务后才能正常使用（语言包、数据库连接与模板均在重启后加载）。\n\n"
    "请停止当前进程后重新启动（例如再次运行 start.bat）。",
    "我知道了"};

constexpr std::string_view kRestartStyle =
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;"
    "background:#f4f6fb;color:#1a1a2e;"
    "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}"
    "main{background:#fff;border:1px solid #e2e8f0;border-radius:12px;"
    "box-shadow:0 10px 30px rgba(26,26,46,.08);max-width:32rem;width:100%;padding:32px}"
    "h1{margin:0 0 16px;font-size:1.5rem}"
    "p{margin:0 0 24px;line-height:1.6}"
    "button{background:#002FA7;color:#fff;border:0;border-radius:8px;padding:10px 20px;font-size:1rem;"
    "cursor:pointer}"
    "button:hover{background:#00248a}";

// An absent cookie gives an empty string, which lets the caller move on to its next source.
std::string cookie_folder(const http::Request& r, std::string_view name) {
  const std::string* v = r.cookie(name);
  return v ? InstallLangFolder(*v) : std::string();
}

}  // namespace

bool installPathAllowed(std::string_view path) {
  for (std::string_view p : kOpenExact)
    if (path == p) return true;
  for (std::string_view p : kOpenPrefixes)
    if (path.starts_with(p)) return true;
  return false;
}

std::string resolveRestartPromptLang(const http::Request& r) {
  std::string folder = cookie_folder(r, "zb_install_lang");
  if (folder.empty()) folder = cookie_folder(r, "lang");
  // For example, with no cookies and a default locale that has no install folder, folder stays
  // empty and "en" is returned.
  if (folder.empty()) folder = InstallLangFolder(GetDefaultLocale());
  return folder.empty() ? "en" : folder;
}

void ServeInstallRestartRequired(http::Response& w, const http::Request& r) {
  std::string lang = resolveRestartPromptLang(r);
  // Any folder other than "en" gets the Chinese texts.
  const RestartTexts& t = InstallLangFolder(lang) == "en" ? kRestartEnglish : kRestartChinese;
  std::string title = util::html_escape(t.title);
  // Escaping comes first and the newlines become <br> only afterwards, so the inserted tags stay
  // markup; the reverse order would show "&lt;br&gt;".
  std::string message = util::replace_all(util::html_escape(t.message), "\n", "<br>");
  std::string page;
  page.reserve(2048);
  page.append("<!DOCTYPE html>\n<html lang=\"")
      .append(util::html_escape(HTMLLangAttr(lang)))
      .append("\">\n<head>\n<meta charset=\"utf-8\">\n")
      .append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>")
      .append(title)
      .append("</title>\n<style>")
      .append(kRestartStyle)
      .append("</style>\n</head>\n<body>\n<main>\n<h1>")
      .append(title)
      .append("</h1>\n<p>")
      .append(message)
      .append("</p>\n<button type=\"button\" onclick=\"location.reload()\">")
      .append(util::html_escape(t.button))
      .append("</button>\n</main>\n</body>\n</html>\n");
  // The page is sent with no-store, so a browser that reloads through the button asks the server
  // again instead of showing a cached copy once the restart is done.
  w.status = 503;
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.headers.set("Cache-Control", "no-store");
  w.body = std::move(page);
}

void serve_database_awaited(const http::Request& r, http::Response& w) {
  w.headers.set("Retry-After", "5");
  w.headers.set("Cache-Control", "no-store");
  if (r.path.starts_with("/api/") || r.path == "/collect") return WriteError(w, 503, 503, "unavailable");
  write_plain_text(w, 503, "Service unavailable: the database cannot be reached yet.");
}

http::Handler InstallCheckMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    const std::string& path = r.path;
    if (is_static_path(path)) return next(r, w);  // the same files in every state
    // Before install, allowed paths pass and every other path gets a temporary redirect to the
    // wizard, so the redirect stops once the server is installed.
    if (!IsInstalled()) {
      if (installPathAllowed(path)) return next(r, w);
      return w.redirect(r, "/install", 302);
    }
    // The wizard's API is closed once installed, even though it passed before. This test comes
    // before the database test, so it answers 404 even while the database is awaited.
    if (path.starts_with("/api/install")) return w.not_found();
    // /collect answers for itself: it takes the batches of the sites it remembers into its
    // journal, and answers the others as serve_database_awaited does.
    if (database_awaited() && path != "/collect") return serve_database_awaited(r, w);
    // This is checked after the database wait, so while both conditions hold, the 503 with
    // Retry-After wins.
    if (NeedsPostInstallRestart()) {
      if (path.starts_with("/api/")) {
        w.status = 503;
        w.headers.set("Content-Type", "application/json; charset=utf-8");
        w.body = std::string(kInstallRestartReply);
        return;
      }
      return ServeInstallRestartRequired(w, r);
    }
    // Installed, database available and no restart pending: the request goes on to the locale
    // layer and the router.
    next(r, w);
  };
}

}  // namespace zb::core
