// The wizard page (install/index.html) and its language endpoints.
#include "admin/handlers.h"
#include "admin/install_detail.h"
#include "admin/install_lang.h"
#include "core/install_lock.h"
#include "core/project_root.h"
#include "core/web/install_gate.h"
#include "core/web/reply.h"
#include "util/fs.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

// Each marker includes its placeholder value ({} or ""), so replacing the marker removes the
// placeholder as well.
constexpr std::string_view kMarkI18n = "/*__ZB_INSTALL_I18N__*/{}";
constexpr std::string_view kMarkI18nEn = "/*__ZB_INSTALL_I18N_EN__*/{}";
constexpr std::string_view kMarkLangs = "/*__ZB_INSTALL_LANGS__*/";
constexpr std::string_view kMarkLang = "/*__ZB_INSTALL_LANG__*/\"\"";

std::string bundle_json(const std::string& tag) {
  auto bundle = LoadInstallBundle(tag);
  // A missing bundle becomes "{}", which keeps the page's script valid.
  return bundle ? util::json_encode(util::json_from_map(*bundle)) : "{}";
}

void replace_first(std::string& page, std::string_view marker, std::string_view with) {
  size_t at = page.find(marker);
  // Only the first occurrence is replaced; a page without the marker is left as it is.
  if (at != std::string::npos) page.replace(at, marker.size(), with);
}

// Every "/*__ZB_INSTALL_LANGS__*/[ ... ]" (up to the first "]", across lines) gets the list.
void replace_language_lists(std::string& page, const std::string& list) {
  // The marker is kept in front of the list so the page still carries it after replacement.
  std::string with = std::string(kMarkLangs) + list;
  size_t from = 0;
  while (true) {
    size_t at = page.find(kMarkLangs, from);
    if (at == std::string::npos) return;
    size_t open = at + kMarkLangs.size();
    // The "[" must follow the marker immediately; otherwise that occurrence is skipped.
    size_t close = open < page.size() && page[open] == '[' ? page.find(']', open) : std::string::npos;
    if (close == std::string::npos) {
      from = open;
      continue;
    }
    page.replace(at, close + 1 - at, with);
    // Scanning resumes after the inserted text, which itself begins with the marker; without this
    // the loop would find it again forever.
    from = at + with.size();
  }
}

}  // namespace

void serveInstallWizardHTML(http::Response& w, const http::Request& r) {
  std::string lang = ResolveInstallLang(r);
  std::string asked = util::trim(r.query.get("lang"));
  if (!asked.empty()) {
    SetInstallLangCookie(w, asked);
    // A well-formed asked folder wins even without a bundle; bundle_json then falls back to the
    // first listed folder.
    if (std::string folder = install_folder_of(asked); !folder.empty()) lang = folder;
  }
  auto page = util::read_file(core::under_project_root("install/index.html"));
  if (!page) return core::write_plain_text(w, 404, "Install page not found");
  replace_first(*page, kMarkI18n, bundle_json(lang));
  replace_first(*page, kMarkI18nEn, bundle_json("en"));
  replace_language_lists(*page, util::json_encode(install_language_list()));
  // Quoted as a JSON string so the folder drops into the script as a literal.
  replace_first(*page, kMarkLang, util::json_quote(lang));
  w.status = 200;
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.body = std::move(*page);
}

void HandleInstallPage(http::Request& r, http::Response& w) {
  if (core::IsInstalled()) {
    if (core::NeedsPostInstallRestart()) return core::ServeInstallRestartRequired(w, r);
    // After the install the page either explains the pending restart or sends the visitor home.
    return w.redirect(r, "/", 302);
  }
  serveInstallWizardHTML(w, r);
}

void HandleInstallI18n(http::Request& r, http::Response& w) {
  if (!allow_methods(r, w, {"GET"})) return;
  std::string asked = util::trim(r.query.get("lang"));
  // InstallLangFolder's result is checked against the folder pattern again inside the cookie and
  // bundle calls.
  std::string lang = asked.empty() ? ResolveInstallLang(r) : core::InstallLangFolder(asked);
  SetInstallLangCookie(w, lang);
  auto bundle = LoadInstallBundle(lang);
  if (!bundle) return core::write_plain_text(w, 404, "install language pack not found");
  core::write_json(w, 200, util::json_from_map(*bundle));
  w.headers.set("Cache-Control", "public, max-age=300");
}

void HandleInstallLanguages(http::Request& r, http::Response& w) {
  if (!allow_methods(r, w, {"GET"})) return;
  Json data = Json::object();
  data["default"] = ResolveInstallLang(r);
  data["languages"] = install_language_list();
  core::WriteSuccess(w, data, "ok");
}

}  // namespace zb::admin
