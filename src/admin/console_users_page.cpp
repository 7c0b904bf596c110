// The user list and its actions (template "admin_users.html"): enable, disable (which ends the
// account's session at once), group, quota, and a new password (which ends it too), with the
// forgotten-password requests that wait for one. Every action is audited. The account named
// admin.username is the console's only way in: it is never disabled nor moved out of the
// administrators' group from here, by itself or by anyone.
#include "accounts/password.h"
#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "admin/users_store.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::admin {

namespace {

// Forgotten-password requests older than this are no longer shown.
constexpr int64_t kForgotRequestWindowS = 30 * 86400;
constexpr size_t kMinPasswordBytes = 6;

// A list of the page: the rows, or none (logged) when the query fails.
tmpl::Value::List listed(const char* what, const Result<db::Rows>& got) {
  tmpl::Value::List out;
  if (!got) {
    util::logf("warn: console %s: %v", what, got.error().message);
    return out;
  }
  for (const auto& row : *got) out.push_back(core::row_value(row));
  return out;
}

void show_users(http::Response& w, const core::SessionUser& admin, const std::string& csrf) {
  tmpl::Value::List users, requests;
  if (auto d = core::GetDB()) {
    users = listed("users", list_console_users(*d));
    requests =
        listed("forgot requests", list_pending_forgot_requests(*d, unix_now() - kForgotRequestWindowS));
  }
  core::TemplateData d = console_record(admin, "admin.page.users", "admin_users");
  d.CSRFToken = csrf;
  d.Data = tmpl::Value::Map{
      {"Users", tmpl::Value(std::move(users))},
      {"ForgotRequests", tmpl::Value(std::move(requests))},
      {"CSRFToken", csrf},
      {"AdminUsername", core::AdminUsername()},
  };
  core::Render(w, "admin_users.html", d);
}

// Whether the action would lock the console administrator out: disabling the account named
// admin.username, or giving it a group other than the administrators'.
bool locks_out_console_admin(const std::string& name, const std::string& action, int64_t gid) {
  const bool takes_access = action == "disable" || (action == "set_gid" && (gid == 4 || gid == 8));
  return takes_access && name == core::AdminUsername();
}

// A password the administrator gives an account: what bcrypt takes whole, of at least 6 bytes.
bool acceptable_password(std::string_view password) {
  return password.size() >= kMinPasswordBytes && accounts::bcrypt_accepts(password) &&
         util::utf8_valid(password);
}

// A refused action: the translated reason in JSON mode, else back to the list with the reason's
// code for the page to show.
Result<void> refuse_action(http::Request& r, http::Response& w, bool json, int status, std::string_view code,
                           std::string_view key) {
  if (json)
    core::WriteError(w, status, status, core::T(key));
  else
    w.redirect(r, "/admin/users?err=" + std::string(code), 302);
  return {};
}

bool known_action(const std::string& action) {
  for (const char* a : {"enable", "disable", "set_gid", "quota", "set_password"})
    if (action == a) return true;
  return false;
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
      core::WriteError(w, 403, 403, core::T("admin.err_csrf"));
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
  const int64_t gid = util::parse_int64(util::trim(r.form_value("gid"))).value_or(0);
  if (!known_action(action)) {
    if (json) {
      core::WriteError(w, 400, 400, core::T("admin.users.err_action"));
      return {};
    }
    return back();
  }
  // Every action is on one account: without it nothing is done, said or audited.
  auto name = find_console_user_name(*d, id);
  if (!name) return fail_wrap("read user", name.error());
  if (!*name) {
    refuse(w, json, 404, core::T("admin.users.err_no_user"));
    return {};
  }
  if (locks_out_console_admin(**name, action, gid))
    return refuse_action(r, w, json, 403, "admin_locked", "admin.users.err_admin_locked");
  Action done;
  if (action == "enable") {
    if (auto u = enable_user(*d, id, now); !u) return fail_wrap("enable user", u.error());
    done = {"user.enable", "", core::T("admin.users.enabled_done")};
  } else if (action == "disable") {
    if (auto u = disable_user(*d, id, now); !u) return fail_wrap("disable user", u.error());
    done = {"user.disable", "", core::T("admin.users.disabled_done")};
  } else if (action == "set_gid") {
    if (gid != 1 && gid != 4 && gid != 8) {
      if (json) {
        core::WriteError(w, 400, 400, core::T("admin.users.err_gid"));
        return {};
      }
      return back();
    }
    if (auto u = set_user_gid(*d, id, static_cast<int>(gid), now); !u)
      return fail_wrap("set user group", u.error());
    done = {"user.set_gid", std::to_string(gid), core::T("admin.users.gid_done")};
  } else if (action == "quota") {
    const int64_t max_sites = util::parse_int64(util::trim(r.form_value("max_sites"))).value_or(0);
    const int64_t max_events = util::parse_int64(util::trim(r.form_value("max_events_month"))).value_or(0);
    if (auto u = set_user_quota(*d, id, max_sites, max_events, now); !u)
      return fail_wrap("set user quota", u.error());
    done = {"user.quota", "", core::T("admin.users.quota_done")};
  } else {  // set_password
    const std::string password = r.form_value("new_password");
    if (!acceptable_password(password))
      return refuse_action(r, w, json, 400, "password", "admin.users.err_password");
    auto hash = accounts::hash_password(password);
    if (!hash) return fail_wrap("hash password", hash.error());
    if (auto u = set_user_password(*d, id, *hash, now); !u) return fail_wrap("set user password", u.error());
    done = {"user.password_set", "", core::T("admin.users.password_set")};
  }

  core::writeAudit(admin->UserID, id, done.audit, "user", id, core::clientIP(r), done.detail);
  if (!json) return back();
  core::WriteSuccess(w, Json::object({{"message", done.message}, {"reload", true}}), done.message);
  return {};
}

}  // namespace zb::admin
