// The branding routes: logo pictures (upload and serving) and the favicon (upload, clear and
// /favicon.ico). Uploads are checked in memory, written to a temporary file and renamed into
// place under a fresh name, so the picture in use is never touched by an upload; a favicon
// replaced by an upload or a clear is deleted only once the configuration names the new state,
// and a logo upload deletes the earlier uploads of its kind that were never saved. Uploads,
// clears and saves of the logo settings take their turns (branding_turn), so concurrent ones
// leave exactly the pictures in use and the last upload, and no save names a picture an upload
// has just removed.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/i18n.h"
#include "core/locale.h"
#include "core/page/logo.h"
#include "core/page/page_settings.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "http/file_server.h"
#include "http/mime.h"
#include "public/favicon.h"
#include "public/handlers.h"
#include "public/image_size.h"
#include "public/logo_settings.h"
#include "public/routes_detail.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::pub {

namespace {

constexpr size_t kLogoMaxBytes = 2097152;
// A logo is shown a few dozen pixels high: a larger picture only costs every visitor's browser
// its decoding (a header may claim 2^31 pixels a side).
constexpr int64_t kLogoMaxSide = 2048;

void bad_request(http::Response& w, const std::string& message) {
  core::WriteError(w, 400, 400, message);
}

bool logo_ext_ok(const std::string& ext) {
  for (const char* ok : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (ext == ok) return true;
  return false;
}

// A picture a browser shows as one: a raster type by its bytes, a size its header gives, and no
// SVG document hiding behind the raster header.
std::optional<PictureSize> raster_picture(std::string_view b) {
  std::string sniffed = util::to_lower(http::sniff_content_type(b.substr(0, 512)));
  if (!sniffed.starts_with("image/") || sniffed.find("svg") != std::string::npos || LooksLikeSVG(b))
    return std::nullopt;
  for (auto reader : {&png_size, &jpeg_size, &gif_size, &webp_any_size}) {
    auto s = reader(b);
    if (!s) continue;
    if (s->width <= 0 || s->height <= 0) return std::nullopt;
    return *s;
  }
  return std::nullopt;
}

Json favicon_api_data(const std::string& web_path, int64_t revision) {
  auto [href, type] = core::FaviconHrefForHTML();
  Json d = Json::object();
  d["href"] = href;
  d["type"] = type;
  d["url"] = web_path;
  d["custom"] = !util::trim(web_path).empty();
  d["revision"] = revision;
  return d;
}

}  // namespace

void logo_upload_too_large(const http::Request& r, http::Response& w) {
  core::WriteError(w, 400, 400, core::TL(core::ResolveLocale(&r), "admin.logo.err_too_large"));
}

void favicon_upload_too_large(const http::Request& r, http::Response& w) {
  core::WriteError(w, 400, 400, core::TfL(core::ResolveLocale(&r), "admin.favicon.err_too_large", 128));
}

void HandleAdminLogoUpload(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  if (!core::requireAdminJSON(w, r)) return;
  if (auto parsed = r.parse_form(); !parsed) return bad_request(w, core::T("admin.logo.err_too_large"));
  const http::UploadedFile* f = r.file("logo");
  if (!f) return bad_request(w, core::T("admin.logo.err_select"));
  std::string ext = util::to_lower(util::path_ext(util::path_base(f->filename)));
  if (!logo_ext_ok(ext)) return bad_request(w, core::T("admin.logo.err_ext"));
  if (f->data.empty()) return bad_request(w, core::T("admin.logo.err_empty"));
  if (f->data.size() > kLogoMaxBytes) return bad_request(w, core::T("admin.logo.err_too_large"));
  const std::optional<PictureSize> size = raster_picture(f->data);
  if (!size) return bad_request(w, core::T("admin.logo.err_ext"));
  if (size->width > kLogoMaxSide || size->height > kLogoMaxSide)
    return bad_request(
        w, core::Tf("admin.logo.err_size_max", kLogoMaxSide, kLogoMaxSide, size->width, size->height));
  std::lock_guard turn(branding_turn());
  std::error_code ec;
  std::filesystem::create_directories(kLogoDir, ec);
  if (ec) {
    util::logf("warn: logo upload: mkdir %s: %v", kLogoDir, ec.message());
    return core::WriteError(w, 500, 500, core::T("admin.logo.err_mkdir"));
  }
  const bool user = util::to_lower(util::trim(r.form_value("surface"))) == "user";
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string name = std::string(user ? "user_logo." : "site_logo.") + std::to_string(nanos) + ext;
  if (auto saved = util::write_file_atomic(std::string(kLogoDir) + "/" + name, f->data, 0644); !saved) {
    util::logf("warn: logo upload: %v", saved.error().message);
    return core::WriteError(w, 500, 500, core::T("admin.logo.err_save"));
  }
  remove_unsaved_logos(user ? "user_logo." : "site_logo.", name);
  std::string address = "/cache/logo/" + name;
  Json data = Json::object();
  data["logo"] = address;
  data["url"] = address;
  data["surface"] = user ? "user" : "public";
  core::WriteSuccess(w, data, core::T("admin.logo.uploaded"));
}

void ServeSiteLogo(http::Request& r, http::Response& w) {
  std::string_view prefix = "/cache/logo/";
  std::string name = r.path.starts_with(prefix) ? util::trim(r.path.substr(prefix.size())) : "";
  // Only a picture directly inside the folder: no separators, no dot segments, no NUL.
  bool ok = !name.empty() && name != "." &&
            name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
            name.find("..") == std::string::npos &&
            (name.starts_with("site_logo.") || name.starts_with("user_logo.")) &&
            logo_ext_ok(util::to_lower(util::path_ext(name)));
  if (!ok) return w.not_found();
  http::serve_file_beneath(r, w, kLogoDir, name);
}

void HandleFavicon(http::Request& r, http::Response& w) {
  FaviconPicture pic = loadSiteFavicon();
  if (pic.bytes.empty()) pic = {builtin_favicon(), "image/png"};
  w.headers.set("Content-Type", pic.type);
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.headers.set("Cache-Control", "public, max-age=3600");
  w.status = 200;
  if (r.method == "HEAD") {
    w.headers.set("Content-Length", std::to_string(pic.bytes.size()));
    return;
  }
  w.body = std::move(pic.bytes);
}

void AdminFaviconUploadHandler(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  const std::string too_large = core::Tf("admin.favicon.err_too_large", 128);
  if (auto declared = util::parse_uint64(util::trim(r.headers.get("Content-Length")));
      declared && *declared > kFaviconRequestBytes)
    return bad_request(w, too_large);
  auto admin = core::requireAdminJSON(w, r);
  if (!admin) return;
  if (auto parsed = r.parse_form(); !parsed) return bad_request(w, too_large);
  const http::UploadedFile* f = r.file("favicon");
  if (!f) f = r.file("favicon_file");
  if (!f) return bad_request(w, core::T("admin.favicon.err_select"));
  std::string ext = faviconHeaderExt(f->filename);
  bool ext_ok = false;
  for (const char* ok : {".ico", ".png", ".jpg", ".jpeg", ".gif", ".webp"}) ext_ok = ext_ok || ext == ok;
  if (!ext_ok) return bad_request(w, core::T("admin.favicon.err_format"));
  if (f->data.empty()) return bad_request(w, core::T("admin.favicon.err_empty"));
  if (f->data.size() > kFaviconMaxBytes) return bad_request(w, too_large);
  std::string sniffed = util::to_lower(http::sniff_content_type(std::string_view(f->data).substr(0, 512)));
  if (sniffed.find("svg") != std::string::npos || LooksLikeSVG(f->data))
    return bad_request(w, core::T("admin.favicon.err_svg"));
  if (auto valid = ValidateFaviconImage(f->data); !valid) return bad_request(w, valid.error().message);

  std::lock_guard turn(branding_turn());
  std::string previous = core::EffectiveFaviconURL();
  auto stored = SaveFaviconFile(f->data);
  if (!stored) {
    util::logf("[Favicon] saving the file failed: %v", stored.error().message);
    return core::WriteError(w, 500, 500, core::T("admin.favicon.err_save"));
  }
  int64_t revision = NextFaviconRevision();
  if (auto saved = SaveFaviconSettings(*stored, revision); !saved) {
    RemoveFaviconFile(*stored);
    util::logf("[Favicon] writing the settings failed: %v", saved.error().message);
    return core::WriteError(w, 500, 500, core::T("admin.favicon.err_config"));
  }
  if (!previous.empty() && previous != *stored) RemoveFaviconFile(previous);
  core::writeAudit(admin->UserID, 0, "settings.favicon-upload", "settings", 0, core::clientIP(r), "");
  core::WriteSuccess(w, favicon_api_data(*stored, revision), core::T("admin.favicon.updated"));
}

void AdminFaviconClearHandler(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto admin = core::requireAdminJSON(w, r);
  if (!admin) return;
  std::lock_guard turn(branding_turn());
  std::string previous = core::EffectiveFaviconURL();
  int64_t revision = NextFaviconRevision();
  if (auto saved = SaveFaviconSettings("", revision); !saved) {
    util::logf("[Favicon] clearing the settings failed: %v", saved.error().message);
    return core::WriteError(w, 500, 500, core::T("admin.favicon.err_config"));
  }
  if (!previous.empty()) RemoveFaviconFile(previous);
  core::writeAudit(admin->UserID, 0, "settings.favicon-clear", "settings", 0, core::clientIP(r), "");
  core::WriteSuccess(w, favicon_api_data("", revision), core::T("admin.favicon.reset_done"));
}

}  // namespace zb::pub
