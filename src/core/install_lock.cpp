/*
 * Records a finished installation as a lock file in the project's cache directory and answers
 * questions about install state. IsInstalled checks for the file and writeInstallLock creates it.
 * EnsureInstallLockForExisting writes it for a database that already holds administrators.
 * NeedsPostInstallRestart combines the lock with the database handle and the awaited flag from the
 * database handle code.
 */
#include "core/install_lock.h"

#include <filesystem>

#include "core/admins_store.h"
#include "core/brand.h"
#include "core/db_handle.h"
#include "core/project_root.h"
#include "db/convert.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::core {

std::string install_lock_path() {
  std::string root = ProjectRoot();
  // Without a known project root the path is relative to the working directory.
  return root.empty() ? "./cache/install.lock" : root + "/cache/install.lock";
}

bool IsInstalled() {
  // A directory at the lock path does not count as installed.
  return util::path_exists(install_lock_path()) && !util::is_directory(install_lock_path());
}

Result<void> writeInstallLock() {
  std::string path = install_lock_path();
  std::error_code ec;
  std::filesystem::create_directories(util::path_dir(path), ec);
  if (ec) return fail("mkdir " + util::path_dir(path) + ": " + ec.message());
  // A failure to set the permissions is not checked; only the write decides the result.
  std::filesystem::permissions(util::path_dir(path), std::filesystem::perms(0755), ec);
  return util::write_file(path, GetProductName() + " (" + GetProductCode() + ") installed!\n", 0644);
}

namespace {

constexpr std::string_view kCountAdministrators = R"sql(
SELECT COUNT(*) FROM zb_users WHERE COALESCE(gid,0)=1)sql";

constexpr std::string_view kAdministratorIds = R"sql(
SELECT id FROM zb_users WHERE COALESCE(gid,0)=1)sql";

// The count a query gave, or nothing when it failed or gave no value.
std::optional<int64_t> count_of(const Result<std::optional<db::Value>>& v) {
  // A failed query and a query with no value both give nothing, so the caller can tell them from a
  // count of 0.
  if (!v || !v->has_value()) return std::nullopt;
  return db::toInt64(**v);
}
}  // namespace

Result<std::vector<int64_t>> administrator_user_ids(db::Database& d) {
  auto rows = d.GetAllPrepared(kAdministratorIds);
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  for (const auto& r : *rows) out.push_back(db::toInt64(r["id"]));
  return out;
}

void EnsureInstallLockForExisting() {
  if (IsInstalled()) return;
  auto d = GetDB();
  if (!d) return;
  auto n = count_of(d->GetOnePrepared(kCountAdministrators));
  // Installations from before the users table kept their administrators in zb_admins.
  if (!n) n = count_of(count_legacy_administrators(*d));
  // Written only for a positive count; a failed write is only logged.
  if (n && *n > 0) {
    if (auto written = writeInstallLock(); !written) util::logf("install lock: %v", written.error().message);
  }
}

bool NeedsPostInstallRestart() {
  // True once installed with no open handle, unless start-up is still waiting for the database.
  return IsInstalled() && !GetDB() && !database_awaited();
}

std::string InstallLangFolder(const std::string& tag) {
  std::string t = util::to_lower(util::trim(tag));
  // "zh_CN" gives "zh-cn" and "en_US" gives "en"; other tags are returned trimmed and lowercased.
  if (t == "zh" || t == "zh_cn" || t == "zh-hans") return "zh-cn";
  if (t == "en-gb" || t == "en-us" || t == "en_us") return "en";
  return t;
}

}  // namespace zb::core
