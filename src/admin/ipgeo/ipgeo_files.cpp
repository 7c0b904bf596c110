// The data files on disk: path resolution, the presence check, file information and the
// metadata of what was installed.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_fs.h"
#include "core/config.h"
#include "core/project_root.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin::ipgeo {

namespace {

// The path is relative to the work_dir passed in, for both reading and writing.
constexpr std::string_view kMetaFile = "cache/ipgeo_meta.json";

// Whether something exists at the path (a directory counts); the error when not.
std::optional<std::string> stat_error(const std::string& path) {
  // A stat that fails for any reason, not only a missing file, reports the file as absent, with
  // strerror's text.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  return "stat " + path + ": " + std::strerror(errno);
}

// Missing or null members keep their zero values. A key whose value is not an object gives no
// entry at all.
std::optional<ipgeoMetaEntry> entry_from(const Json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_object()) return std::nullopt;
  // A member of the wrong type throws: the caller takes the file as undecodable.
  ipgeoMetaEntry e;
  if (auto v = it->find("published_at"); v != it->end() && !v->is_null()) e.PublishedAt = v->get<int64_t>();
  if (auto v = it->find("sha256"); v != it->end() && !v->is_null()) e.SHA256 = v->get<std::string>();
  if (auto v = it->find("filename"); v != it->end() && !v->is_null()) e.Filename = v->get<std::string>();
  if (auto v = it->find("installed_at"); v != it->end() && !v->is_null()) e.InstalledAt = v->get<int64_t>();
  return e;
}

// All four members are written, including zeros and empty strings, so a saved entry reads back
// with every field set.
Json entry_json(const ipgeoMetaEntry& e) {
  return Json{{"published_at", e.PublishedAt},
              {"sha256", e.SHA256},
              {"filename", e.Filename},
              {"installed_at", e.InstalledAt}};
}

}  // namespace

// For example, base "/srv/app" with configured " data/x.xdb " gives "/srv/app/data/x.xdb".
// Configured "/opt/x.xdb" stays "/opt/x.xdb", only cleaned, whatever the base.
std::string resolveIPGeoXdbPath(const std::string& base_dir, std::string_view configured,
                                std::string_view default_path) {
  std::string p = util::trim(configured);
  if (p.empty()) p = std::string(default_path);
  if (p.empty()) return "";
  if (p.starts_with("/") || base_dir.empty()) return util::clean_path(p);
  return util::clean_path(base_dir + "/" + p);
}

void InitIPGeo(const std::string& base_dir, const std::string& v4_path, const std::string& v6_path) {
  // If base_dir is empty and the working directory cannot be read, base stays empty. The relative
  // paths are then only cleaned, and stat takes them relative to the process's current directory.
  std::string base = base_dir.empty() ? working_directory().value_or("") : base_dir;
  std::string v4 = resolveIPGeoXdbPath(base, v4_path, kDefaultV4XdbPath);
  std::string v6 = resolveIPGeoXdbPath(base, v6_path, kDefaultV6XdbPath);
  // The two flags choose one of the four summary lines below.
  bool has_v4 = false, has_v6 = false;
  if (auto err = stat_error(v4))
    util::logf("warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: %s (%v)", v4, *err);
  else
    has_v4 = true;
  if (auto err = stat_error(v6))
    util::logf("warn: [ipgeo] ip2region v6 xdb 未找到，IPv6 归属地不可用: %s (%v)", v6, *err);
  else
    has_v6 = true;
  if (!has_v4 && !has_v6)
    util::log_line(
        "warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ "
        "后重启，或后台 "
        "IP库升级）");
  else if (!has_v4)
    util::logf("[ipgeo] ip2region v6 present (v4 off): %s (lookup engine not wired yet)", v6);
  else if (!has_v6)
    util::logf("[ipgeo] ip2region v4 present (v6 off): %s (lookup engine not wired yet)", v4);
  else
    util::logf("[ipgeo] ip2region files present: v4=%s v6=%s (lookup engine not wired yet)", v4, v6);
}

void boot_ipgeo_check() {
  auto cfg = core::GetConfig();
  InitIPGeo(core::ProjectRoot(), cfg ? cfg->ipgeo.v4_xdb_path : "", cfg ? cfg->ipgeo.v6_xdb_path : "");
}

Json ipgeoFileInfo(const std::string& work_dir, const std::string& path) {
  std::string p = util::trim(path);
  // Unlike resolveIPGeoXdbPath, an absolute path here is kept uncleaned, and a relative one is
  // always joined to work_dir.
  std::string abs = p.starts_with("/") ? p : util::clean_path(work_dir + "/" + p);
  Json info{{"path", p}, {"abs_path", abs}, {"exists", false}, {"size_bytes", 0}, {"modified_at", 0}};
  struct stat st {};
  // A directory at the path reads as missing here, whereas the start-up presence check counts it
  // as present.
  if (::stat(abs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    info["exists"] = true;
    info["size_bytes"] = static_cast<int64_t>(st.st_size);
    info["modified_at"] = static_cast<int64_t>(st.st_mtime);
  }
  return info;
}

Json to_json(const ipgeoMetaFile& m) {
  Json j = Json::object();
  if (m.v4) j["v4"] = entry_json(*m.v4);
  if (m.v6) j["v6"] = entry_json(*m.v6);
  return j;
}

ipgeoMetaFile loadIpgeoMeta(const std::string& work_dir) {
  auto text = util::read_file(work_dir + "/" + std::string(kMetaFile));
  if (!text) return {};
  // A read failure and a parse failure both give an empty result, meaning neither kind has
  // metadata.
  auto root = util::json_parse(*text);
  if (!root || !root->is_object()) return {};
  try {
    return ipgeoMetaFile{entry_from(*root, "v4"), entry_from(*root, "v6")};
  } catch (const Json::exception&) {
    return {};  // a member of the wrong type: the file counts as undecodable
  }
}

Result<void> saveIpgeoMetaKind(const std::string& work_dir, std::string_view kind, const ipgeoMetaEntry& e) {
  // The file is loaded first so that the other kind's entry is kept. If the file cannot be
  // decoded, it is rewritten holding only this kind.
  ipgeoMetaFile m = loadIpgeoMeta(work_dir);
  (kind == "v6" ? m.v6 : m.v4) = e;
  // The cache directory is created first, so the write has a directory to go into.
  if (auto d = make_dirs(work_dir + "/cache"); !d) return d;
  // Replaced through a temporary file, so that a reader never meets half a file.
  return util::write_file_atomic(work_dir + "/" + std::string(kMetaFile),
                                 util::json_encode_indent(to_json(m), 2), 0644);
}

}  // namespace zb::admin::ipgeo
