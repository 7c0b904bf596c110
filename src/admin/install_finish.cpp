// The last step of the install: the administrator account, the configuration, the install marker,
// the migration records and the restart, in this order.
#include <ctime>

#include "accounts/password.h"
#include "accounts/users_store.h"
#include "admin/handlers.h"
#include "admin/install_detail.h"
#include "core/admins_store.h"
#include "core/config.h"
#include "core/install_lock.h"
#include "core/schema_migrations.h"
#include "core/web/reply.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

// Quotas written into the administrator's user row.
constexpr int64_t kAdminMaxSites = 50;
constexpr int64_t kAdminMaxEventsMonth = 5000000;
// Counted in bytes, so a multi-byte character counts more than once.
constexpr size_t kMinPasswordBytes = 6;

struct installFinishReq {
  std::string username;
  std::string password;
  std::string email;
  std::string site_url;
  bool import_sql = false;
};

// A text member (null or absent: empty); nothing when the member is not a text.
std::optional<std::string> text_member(const Json& body, std::string_view key) {
  const Json* v = util::json_find_ci(body, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<installFinishReq> decode_finish(const std::string& text) {
  auto j = util::json_parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto username = text_member(*j, "admin_username"), user = text_member(*j, "admin_user");
  auto password = text_member(*j, "admin_password"), pass = text_member(*j, "admin_pass");
  auto email = text_member(*j, "admin_email"), site_url = text_member(*j, "site_url");
  // A single member of the wrong type among the six turns the request into a 400 "invalid json".
  if (!username || !user || !password || !pass || !email || !site_url) return std::nullopt;
  installFinishReq req;
  const Json* import_sql = util::json_find_ci(*j, "import_sql");
  // Absent or null leaves import_sql false; a number or text here rejects the body.
  if (import_sql != nullptr && !import_sql->is_null()) {
    if (!import_sql->is_boolean()) return std::nullopt;
    req.import_sql = import_sql->get<bool>();
  }
  // The first key wins unless blank after trimming; e.g. admin_username "  " and admin_user " bob
  // " give "bob".
  auto first_given = [](const std::string& a, const std::string& b) {
    std::string t = util::trim(a);
    return t.empty() ? util::trim(b) : t;
  };
  req.username = first_given(*username, *user);
  if (req.username.empty()) req.username = "admin";
  // The password is trimmed too, so surrounding spaces neither count toward the minimum nor get
  // hashed.
  req.password = first_given(*password, *pass);
  req.email = util::trim(*email);
  if (req.email.empty()) req.email = req.username + "@localhost";
  // Kept untrimmed here; ResolveInstallSiteURL makes the final address.
  req.site_url = *site_url;
  return req;
}

std::string config_failure_text(const std::string& username, const std::string& cause) {
  return "写入 config.json 的 admin.username 失败，安装未完成。请手动将 config.json 中 admin.username "
         "改为「" +
         username + "」后，方可登录后台。" +
         " Failed to write admin.username; install aborted. Manually set config.json admin.username to \"" +
         username + "\" before admin login. " + cause;
}

// Replaces every account of the name with the administrator; the new row's id.
Result<int64_t> create_administrator(db::Database& d, const installFinishReq& req, const std::string& hash,
                                     int64_t now) {
  // A failed delete is only logged; the insert that follows decides success.
  if (auto r = accounts::delete_users_by_name(d, req.username); !r)
    util::logf("[install] remove earlier account %s: %v", req.username, r.error().message);
  accounts::NewUser u{req.username, req.email, hash, 1, 1, kAdminMaxSites, kAdminMaxEventsMonth, now};
  auto id = accounts::insert_user(d, u);
  if (!id) return id;
  // The legacy row is replaced on a best-effort basis: only a failed users insert aborts the
  // creation.
  if (auto r = core::delete_legacy_administrator(d, req.username); !r)
    util::logf("[install] legacy administrator row: %v", r.error().message);
  if (auto r = core::insert_legacy_administrator(d, req.username, hash, now); !r)
    util::logf("[install] legacy administrator row: %v", r.error().message);
  return id;
}

}  // namespace

Result<void> HandleInstallFinish(http::Request& r, http::Response& w) {
  if (!allow_methods(r, w, {"POST"})) return {};
  auto steps = lock_install_steps();
  // Checked under the lock, so a finish that just completed in another request is seen.
  if (core::IsInstalled()) return fail_status(403, "already installed");
  auto req = decode_finish(r.body);
  if (!req) return fail_status(400, "invalid json");
  // Checked before any database work; e.g. "abc12" (5 bytes) gives 400.
  if (req->password.size() < kMinPasswordBytes) return fail_status(400, "管理员密码至少 6 位");

  auto d = open_install_database();
  if (!d) return fail_status(500, "数据库连接失败: " + d.error().message);
  // The cause of a failed check is only logged; the client always sees 403.
  if (auto foreign = foreign_administrator_exists(**d); !foreign || *foreign) {
    if (!foreign) util::logf("[install] %v", foreign.error().message);
    return fail_status(403, "already installed");
  }
  // Without import_sql the schema is expected to exist already, e.g. from the import step.
  if (req->import_sql) {
    if (auto imported = importDatabaseSQL(d->get()); !imported)
      return fail_status(500, "导入 SQL 失败: " + imported.error().message);
  }
  auto hash = accounts::hash_password(req->password);
  if (!hash) return fail_status(500, "password hash failed");
  int64_t now = std::time(nullptr);
  auto id = create_administrator(**d, *req, *hash, now);
  if (!id) return fail_status(500, "创建管理员用户失败: " + id.error().message);
  // Recorded so that a retry in this process after a later failure does not find this
  // administrator foreign and refuse.
  remember_created_administrator(*id, req->username);

  std::string site_url = ResolveInstallSiteURL(r, req->site_url);
  auto saved = core::UpdateAndSave([&](core::Config& c) -> Result<void> {
    c.admin.username = req->username;
    // An empty resolved address leaves both stored site URLs as they were.
    if (!site_url.empty()) {
      c.admin.site_url = site_url;
      c.app.site_url = site_url;
      util::logf("[install] site_url=%s", site_url);
    }
    util::logf("[install] admin.username=%s", req->username);
    return {};
  });
  // The administrator row already exists at this point; the message tells how to finish the
  // configuration by hand.
  if (!saved) return fail_status(500, config_failure_text(req->username, saved.error().message));
  if (auto marker = core::writeInstallLock(); !marker) {
    util::logf("[install] %v", marker.error().message);
    return fail_status(500, "写 install.lock 失败");
  }
  // A stamping failure is only logged; the install still counts as finished.
  if (auto stamped = core::StampAllSchemaMigrationsDB(d->get()); !stamped)
    util::logf("[install] stamp schema migrations: %v", stamped.error().message);

  // False when the executable path is unknown or lies in a CMake scratch directory, which picks
  // the shorter message below.
  bool restarting = ScheduleInstallSelfRestart();
  core::ConfigPtr cfg = core::GetConfig();
  Json data = Json::object();
  data["auto_restart"] = restarting;
  data["database_name"] = cfg ? cfg->database.database : std::string();
  data["database_type"] = "MySQL";
  data["email"] = req->email;
  data["ok"] = true;
  data["site_url"] = site_url;
  data["username"] = req->username;
  core::WriteSuccess(w, data,
                     restarting
                         ? "安装成功。请记下管理员帐号与密码；服务就绪后点击「进入首页」（不会自动跳转）。"
                         : "安装完成");
  return {};
}

}  // namespace zb::admin
