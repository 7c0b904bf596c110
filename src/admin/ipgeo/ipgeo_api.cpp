// The IP-library page's JSON endpoints about the files and the download's record.
#include "admin/handlers.h"
#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_fs.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

// Both download endpoints answer with this shape: {"download": the current record}.
Json ipgeo_download_json() {
  return Json::object({{"download", ipgeo::to_json(ipgeo::ipgeoStatusSnapshot())}});
}

// One configured data file with the metadata of its kind.
Json configured_file(const std::string& wd, const std::string& configured, std::string_view def,
                     const std::optional<ipgeo::ipgeoMetaEntry>& meta) {
  // A blank configured path falls back to the kind's default. ipgeoFileInfo then resolves it
  // against wd, so an absolute path is taken as written.
  std::string path = util::trim(configured);
  Json info = ipgeo::ipgeoFileInfo(wd, path.empty() ? std::string(def) : path);
  // The metadata members are added only when cache/ipgeo_meta.json has an entry for this kind.
  if (meta) {
    info["meta_published_at"] = meta->PublishedAt;
    info["meta_sha256"] = meta->SHA256;
  }
  return info;
}

}  // namespace

void HandleAdminIpgeoStatus(http::Request& r, http::Response& w) {
  if (!core::requireAdminJSON(w, r)) return;
  // If the working directory cannot be read, wd is "". Relative data paths and the metadata file
  // are then looked up from "/".
  std::string wd = ipgeo::working_directory().value_or("");
  // Without a loaded configuration, both kinds show their default files.
  auto cfg = core::GetConfig();
  ipgeo::ipgeoMetaFile meta = ipgeo::loadIpgeoMeta(wd);
  Json data = Json::object();
  data["v4"] = configured_file(wd, cfg ? cfg->ipgeo.v4_xdb_path : "", ipgeo::kDefaultV4XdbPath, meta.v4);
  data["v6"] = configured_file(wd, cfg ? cfg->ipgeo.v6_xdb_path : "", ipgeo::kDefaultV6XdbPath, meta.v6);
  data["meta"] = ipgeo::to_json(meta);
  data["download"] = ipgeo::to_json(ipgeo::ipgeoStatusSnapshot());
  core::WriteSuccess(w, data);
}

void HandleAdminIpgeoDownloadStatus(http::Request& r, http::Response& w) {
  if (!core::requireAdminJSON(w, r)) return;
  core::WriteSuccess(w, ipgeo_download_json());
}

void HandleAdminIpgeoDownloadDismiss(http::Request& r, http::Response& w) {
  if (!core::requireAdminJSON(w, r)) return;
  // The answer is the record after the reset attempt. While a task is running, the unchanged
  // running record comes back.
  ipgeo::DismissIpgeoDownloadStatus();
  core::WriteSuccess(w, ipgeo_download_json());
}

}  // namespace zb::admin
