/*
 * Keeps the hub client's small state files. Paths are resolved under the project root. A read
 * decodes a file to a JSON object and pulls typed members, with 0 or empty as the default for
 * each. Every write goes through write_cache_file, which makes the directory first. The
 * install-ping record is loaded and saved only under install_ping_mutex, while the version-dismiss
 * record and the cached version body take no lock. MarkInstallPingSuccess builds a fresh record
 * rather than merging, so the failure fields go back to 0 on each success.
 */
#include "admin/hub/hub_state.h"

#include <filesystem>

#include "admin/hub/hub_url.h"
#include "core/brand.h"
#include "core/project_root.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace zb::admin::hub {

namespace {

Result<void> ensure_dir(const std::string& dir) {
  std::error_code ec;
  // A directory that already exists returns at once and keeps its current mode; only a newly made
  // directory is set to 0755, and the permissions call does not change the result.
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  return {};
}

// The state file as a JSON object, or nothing when it is missing or does not decode.
std::optional<Json> read_state_object(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  auto j = util::json_parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Reads any JSON number as int64. A float is truncated toward zero, so 12.9 becomes 12; an
// unsigned value is cast; a missing or non-numeric member gives 0.
int64_t int_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

std::string text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<void> save_json(const std::string& path, const Json& j) {
  return write_cache_file(path, util::json_encode_indent(j, 2));
}

}  // namespace

std::string version_dismiss_path() {
  return core::under_project_root("cache/version_dismiss.json");
}
std::string install_ping_path() {
  return core::under_project_root("cache/install_ping.json");
}
std::string version_body_path() {
  return core::under_project_root("cache/install_ping_version_body.json");
}

Result<void> write_cache_file(const std::string& path, std::string_view data) {
  if (auto d = ensure_dir(util::path_dir(path)); !d) return d;
  return util::write_file_atomic(path, data, 0644);
}

// Each field falls back on its own, so a file whose close_until is text still yields its
// dismissed_version and updated_at.
versionDismissState loadVersionDismissState() {
  versionDismissState s;
  auto j = read_state_object(version_dismiss_path());
  if (!j) return s;
  s.dismissed_version = text_member(*j, "dismissed_version");
  s.close_until = int_member(*j, "close_until");
  s.updated_at = int_member(*j, "updated_at");
  return s;
}

Result<void> saveVersionDismissState(const versionDismissState& s) {
  Json j = Json::object();
  j["dismissed_version"] = s.dismissed_version;
  j["close_until"] = s.close_until;
  j["updated_at"] = s.updated_at;
  return save_json(version_dismiss_path(), j);
}

std::mutex& install_ping_mutex() {
  static std::mutex mu;
  return mu;
}

installPingState loadInstallPingStateLocked() {
  installPingState s;
  auto j = read_state_object(install_ping_path());
  if (!j) return s;
  s.last_ok_unix = int_member(*j, "last_ok_unix");
  s.last_fail_unix = int_member(*j, "last_fail_unix");
  s.fail_count = int_member(*j, "fail_count");
  s.product = text_member(*j, "product");
  s.version = text_member(*j, "version");
  return s;
}

Result<void> saveInstallPingStateLocked(const installPingState& s) {
  Json j = Json::object();
  j["last_ok_unix"] = s.last_ok_unix;
  j["last_fail_unix"] = s.last_fail_unix;
  j["fail_count"] = s.fail_count;
  if (!s.product.empty()) j["product"] = s.product;
  if (!s.version.empty()) j["version"] = s.version;
  return save_json(install_ping_path(), j);
}

void MarkInstallPingSuccess(std::time_t now) {
  std::lock_guard lock(install_ping_mutex());
  installPingState s;
  s.last_ok_unix = static_cast<int64_t>(now);
  // at("product") cannot throw here, because hub_version_query always sets that key.
  s.product = hub_version_query().at("product");
  s.version = core::get_build_version();
  if (auto w = saveInstallPingStateLocked(s); !w) util::logf("[installPing] save: %v", w.error().message);
}

// The record is read under the lock and compared outside it. For example, a last success at 23:50
// and now at 00:10 the next day differ in tm_yday, so this gives false. A missing record (0) or a
// failed local-time conversion also gives false.
bool InstallPingDoneToday(std::time_t now) {
  installPingState s;
  {
    std::lock_guard lock(install_ping_mutex());
    s = loadInstallPingStateLocked();
  }
  if (s.last_ok_unix <= 0) return false;
  std::time_t then = static_cast<std::time_t>(s.last_ok_unix);
  std::tm a{}, b{};
  if (!::localtime_r(&then, &a) || !::localtime_r(&now, &b)) return false;
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

void CacheVersionCheckBody(std::string_view body) {
  if (body.empty()) return;
  // A longer body is cut to its first 65536 bytes, so the stored text may end partway through the
  // JSON.
  if (body.size() > kMaxCachedVersionBody) body = body.substr(0, kMaxCachedVersionBody);
  if (auto w = write_cache_file(version_body_path(), body); !w)
    util::logf("[adminVersionCheck] cache reply: %v", w.error().message);
}

// A read failure and an empty file both give an empty string, so a caller cannot tell them apart.
std::string LoadCachedVersionCheckBody() {
  auto text = util::read_file(version_body_path());
  return text ? std::move(*text) : std::string();
}

}  // namespace zb::admin::hub
