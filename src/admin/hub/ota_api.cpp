// The software-upgrade page (template "admin_software_upgrade.html") and its JSON endpoints: the
// package download (start, cancel, dismiss, status) and the stored packages (list, verify,
// delete). Stored files are reached only by package names joined with otaSafeJoin.
#include <thread>

#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "admin/hub/ota_download.h"
#include "admin/hub/ota_download_detail.h"
#include "admin/hub/ota_files.h"
#include "admin/hub/ota_names.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

namespace fs = std::filesystem;

// The JSON guard after the method check (another method: plain-text 405).
bool json_route(http::Request& r, http::Response& w, std::string_view method) {
  // The method is checked before the admin check, so a wrong method gets 405 even without an admin
  // session.
  if (r.method != method) {
    core::write_plain_text(w, 405, "Method Not Allowed");
    return false;
  }
  // A false result means the handler returns and writes nothing more.
  return core::requireAdminJSON(w, r).has_value();
}

void write_status(http::Response& w) {
  core::WriteSuccess(w, Json::object({{"status", hub::to_json(hub::otaStatusSnapshot())}}));
}

bool app_debug() {
  auto cfg = core::GetConfig();
  return cfg && cfg->app.debug;
}

Result<fs::path> work_dir() {
  fs::path d = hub::detail::ota_work_dir();
  if (d.empty()) return fail(core::T("admin_ota_err_work_dir"));
  return d;
}

// The stored package a verify or delete form names (the body's filename joined with
// otaSafeJoin); nothing when the request has been answered with its refusal.
std::optional<fs::path> stored_package(http::Request& r, http::Response& w) {
  // Each refusal writes its own error reply before returning nothing, so callers must not write a
  // reply again.
  if (!r.parse_form()) {
    core::WriteError(w, 400, 400, core::T("admin_ota_request_fail"));
    return std::nullopt;
  }
  auto dir = work_dir();
  if (!dir) {
    core::WriteError(w, 500, 500, dir.error().message);
    return std::nullopt;
  }
  // The filename is trimmed before otaSafeJoin; a name it rejects gets the verify-failure text,
  // even in a delete.
  auto path = hub::otaSafeJoin(*dir, util::trim(r.post_form_value("filename")));
  if (!path) {
    core::WriteError(w, 400, 400, core::T("admin_ota_verify_fail"));
    return std::nullopt;
  }
  return *path;
}

}  // namespace

void HandleAdminOTADownload(http::Request& r, http::Response& w) {
  if (!json_route(r, w, "POST")) return;
  (void)r.parse_form();  // a bad form leaves overwrite unset
  std::string v = util::trim(r.form_value("overwrite"));
  const bool overwrite = v == "1" || util::iequals(v, "true");
  if (auto err = hub::StartOTADownload(app_debug(), overwrite)) {
    // An existing complete package gives 409 with need_overwrite, the stored filename and its
    // version, so the page can ask and post again with overwrite set. Every other start error is
    // 400.
    if (err->exists)
      return core::WriteErrorData(w, 409, 409, err->exists->text(),
                                  Json::object({{"need_overwrite", true},
                                                {"filename", err->exists->Filename},
                                                {"version", err->exists->Version}}));
    return core::WriteError(w, 400, 400, err->message);
  }
  write_status(w);
}

void HandleAdminOTADownloadCancel(http::Request& r, http::Response& w) {
  if (!json_route(r, w, "POST")) return;
  hub::CancelOTADownload();
  write_status(w);
}

void HandleAdminOTADownloadDismiss(http::Request& r, http::Response& w) {
  if (!json_route(r, w, "POST")) return;
  hub::DismissOTADownloadStatus();
  write_status(w);
}

void HandleAdminOTADownloadStatus(http::Request& r, http::Response& w) {
  if (!json_route(r, w, "GET")) return;
  write_status(w);
}

void HandleAdminOTAList(http::Request& r, http::Response& w) {
  if (!json_route(r, w, "GET")) return;
  auto dir = work_dir();
  // A missing work directory gives the generic request-failure text here, while stored_package
  // passes on the directory error's own message.
  if (!dir) return core::WriteError(w, 500, 500, core::T("admin_ota_request_fail"));
  auto files = hub::scanOTAFiles(*dir);
  if (!files) return core::WriteError(w, 500, 500, files.error().message);
  Json list = Json::array();
  for (const auto& f : *files) list.push_back(hub::to_json(f));
  // root is the absolute work directory, so the page can show where stored packages live.
  core::WriteSuccess(w, Json::object({{"files", std::move(list)}, {"root", fs::absolute(*dir).string()}}));
}

void HandleAdminOTAVerify(http::Request& r, http::Response& w) {
  if (!json_route(r, w, "POST")) return;
  auto path = stored_package(r, w);
  if (!path) return;
  // The expected digest is trimmed and may be empty; in that case a success carries no message
  // text.
  const std::string expected = util::trim(r.post_form_value("sha256"));
  auto v = hub::verifyOTAFileSHA256(*path, expected);
  if (v.sha256.empty() || !v.ok)
    return core::WriteErrorData(w, 400, 400, core::T("admin_ota_verify_fail"),
                                Json::object({{"sha256", v.sha256}, {"ok", false}}));
  core::WriteSuccess(w, Json::object({{"sha256", v.sha256}, {"ok", true}}),
                     expected.empty() ? "" : core::T("admin_ota_verify_ok"));
}

void HandleAdminOTADelete(http::Request& r, http::Response& w) {
  if (!json_route(r, w, "POST")) return;
  auto path = stored_package(r, w);
  if (!path) return;
  std::string last;
  // Up to six removal attempts, waiting 60, 120, 180, 240 and 300 ms between them (900 ms in all).
  // A file that is already gone makes remove return false with no error code; this is recorded as
  // "no such file or directory" and retried like any other failure.
  for (int tried = 0; tried < 6; ++tried) {
    if (tried > 0) std::this_thread::sleep_for(std::chrono::milliseconds(60 * tried));
    std::error_code ec;
    if (fs::remove(*path, ec)) return core::WriteSuccess(w, std::nullopt, core::T("admin_ota_btn_delete"));
    last = ec ? ec.message() : std::string("no such file or directory");
  }
  core::WriteError(w, 500, 500, core::T("admin_ota_request_fail") + ": " + last);
}

void HandleAdminSoftwareUpgrade(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  core::TemplateData d = console_record(*admin, "admin_ota_title", "admin_software_upgrade");
  // The product shown prefers the active brand's product code and falls back on the build's, while
  // BinaryName always uses GetProductCode.
  std::string product = util::trim(core::active_brand().settings().product_code);
  if (product.empty()) product = core::GetProductCode();
  const std::string binary = core::GetProductCode();
  std::string step4 = core::T("admin_ota_guide_step4");
  // Every "{bin}" in the step text is replaced. The search resumes after the inserted name, so a
  // binary name that itself contains "{bin}" is not expanded again.
  for (size_t at = 0; (at = step4.find("{bin}", at)) != std::string::npos; at += binary.size())
    step4.replace(at, 5, binary);
  d.Data = tmpl::Value::Map{{"ActiveNav", "software_upgrade"},
                            {"ProductCode", product},
                            {"BinaryName", binary},
                            {"GuideStep4", step4},
                            {"CSRFToken", d.CSRFToken}};
  core::Render(w, "admin_software_upgrade.html", d);
}

}  // namespace zb::admin
