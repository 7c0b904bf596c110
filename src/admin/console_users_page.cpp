// The user list and its four actions (template "admin_users.html"): enable, disable (which ends
// the account's session at once), group and quota. Every action is audited.
#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "admin/users_store.h"
#include "core/db_handle.h"
#include "core/web/reply.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

void show_users(http::Response& w, const core::SessionUser& admin, const std::string& csrf) {
  db::Rows rows;
  if (auto d = core::GetDB()) {
    if (auto got = list_console_users(*d))
      rows = std::move(*got);
    else
      util::logf("warn: console users: %v", got.error().message);
  }
  tmpl::Value::List users;
  for (const auto& row : rows) users.push_back(core::row_value(row));
  core::TemplateData d = console_record(admin, "admin.page.users", "admin_users");
  d.CSRFToken = csrf;
  d.Data = tmpl::Value::Map{
      {"Users", tmpl::Value(std::move(users))},
      {"CSRFToken", csrf},
      {"AdminUsername", core::AdminUsername()},
  };
  core::Render(w, "admin_users.html", d);
}

struct Action {
  std::string audit;    // audit action
  std::string detail;   // audit detail
  std::string message;  // the operator's message
};

}  // namespace

Result<void> HandleAdminUsers(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return {};
  std::string csrf = core::EnsureCSRFCookie(w, r);
  if (r.method != "POST") {
    show_users(w, *admin, csrf);
    return {};
  }

  const bool json = core::loginWantsJSON(r);
  auto parsed = r.parse_form();
  if (!core::CheckCSRF(r)) {
    if (json)
      core::WriteError(w, 403, 403, "CSRF 校验失败");
    else
      w.redirect(r, "/admin/users", 302);
    return {};
  }
  if (!parsed) util::logf("warn: console users form: %v", parsed.error().message);
  auto back = [&] {
    w.redirect(r, "/admin/users", 302);
    return Result<void>();
  };

  const int64_t id = util::parse_int64(util::trim(r.form_value("user_id"))).value_or(0);
  const std::string action = r.form_value("action");
  auto d = core::GetDB();
  if (!d) return fail("database not ready");
  const int64_t now = unix_now();
  Action done;
  if (action == "enable") {
    if (auto u = enable_user(*d, id, now); !u) return fail_wrap("enable user", u.error());
    done = {"user.enable", "", "用户已启用"};
  } else if (action == "disable") {
    if (auto u = disable_user(*d, id, now); !u) return fail_wrap("disable user", u.error());
    done = {"user.disable", "", "用户已停用"};
  } else if (action == "set_gid") {
    const int64_t gid = util::parse_int64(util::trim(r.form_value("gid"))).value_or(0);
    if (gid != 1 && gid != 4 && gid != 8) {
      if (json) {
        core::WriteError(w, 400, 400, "无效的用户组");
        return {};
      }
      return back();
    }
    if (auto u = set_user_gid(*d, id, static_cast<int>(gid), now); !u)
      return fail_wrap("set user group", u.error());
    done = {"user.set_gid", std::to_string(gid), "用户组已更新"};
  } else if (action == "quota") {
    const int64_t max_sites = util::parse_int64(util::trim(r.form_value("max_sites"))).value_or(0);
    const int64_t max_events = util::parse_int64(util::trim(r.form_value("max_events_month"))).value_or(0);
    if (auto u = set_user_quota(*d, id, max_sites, max_events, now); !u)
      return fail_wrap("set user quota", u.error());
    done = {"user.quota", "", "配额已更新"};
  } else {
    if (json) {
      core::WriteError(w, 400, 400, "未知操作");
      return {};
    }
    return back();
  }

  core::writeAudit(admin->UserID, id, done.audit, "user", id, core::clientIP(r), done.detail);
  if (!json) return back();
  core::WriteSuccess(w, Json::object({{"message", done.message}, {"reload", true}}), done.message);
  return {};
}

}  // namespace zb::admin
