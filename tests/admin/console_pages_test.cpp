// The console's guards, sign-in and sign-out, dashboard, user list and actions, and site list.
#include <gtest/gtest.h>

#include <ctime>

#include "accounts/password.h"
#include "admin/console_fixture.h"

namespace zb::admin::testing {
namespace {

struct GuardCase {
  const char* method;
  const char* target;
  int admin_status;  // what the administrator gets
};

// Every guarded page of the console; the posts carry a valid token and no action.
const GuardCase kGuarded[] = {
    {"GET", "/admin", 200},
    {"GET", "/admin/", 200},
    {"GET", "/admin/no/such/page?x=1", 200},
    {"HEAD", "/admin/users", 200},
    {"GET", "/admin/users", 200},
    {"POST", "/admin/users", 302},
    {"GET", "/admin/sites", 200},
    {"GET", "/admin/event-tables", 200},
    {"POST", "/admin/event-tables", 302},
    {"GET", "/admin/settings", 200},
    {"POST", "/admin/settings", 400},
    {"GET", "/admin/product-agreement", 200},
};

// Each guarded route is tried by three callers: no session, a signed-in account that is not the
// console administrator, and the administrator.
TEST_F(ConsoleTest, GuardsOfEveryPage) {
  for (const auto& c : kGuarded) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Posts carry only a valid token (form({})), so they pass the token check and reach the
    // handler with no action; GET and HEAD send no body.
    std::string body = std::string(c.method) == "POST" ? form({}) : "";
    auto anon = send(c.method, c.target, nullptr, body);
    EXPECT_EQ(anon.status, 302);
    // The anonymous redirect puts the whole target, query string included, into redirect,
    // query-escaped.
    EXPECT_EQ(anon.header("Location"), "/login?redirect=" + util::query_escape(c.target));
    // A signed-in account that is not the console administrator: a page of the site's frame
    // that says whose the console is and leads to the account's own panel.
    for (const Login* who : {&member, &other_gid1}) {
      auto refused = send(c.method, c.target, who, body);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.header("Content-Type"), "text/html; charset=utf-8");
      // A HEAD answer has no body, so only the status and the content type are checked for it.
      if (std::string(c.method) != "HEAD") {
        EXPECT_NE(refused.body.find("<title>No access to the console - Acme Insights - "), std::string::npos)
            << refused.body.substr(0, 400);
        EXPECT_NE(refused.body.find("<h1 id=\"denied-title\">No access to the console</h1>"),
                  std::string::npos);
        EXPECT_NE(refused.body.find("<a class=\"btn\" href=\"/user/dashboard\">"), std::string::npos);
        EXPECT_NE(refused.body.find("<header class=\"topbar\">"), std::string::npos);
        EXPECT_EQ(refused.body.find("action=\"/admin/logout\""), std::string::npos);  // no console frame
      }
    }
    // The administrator's status depends on the route: the action-less posts to users and
    // event-tables redirect, the settings post gets 400, and an unknown path under /admin still
    // answers 200.
    auto ok = send(c.method, c.target, &admin, body);
    EXPECT_EQ(ok.status, c.admin_status) << ok.body.substr(0, 300);
    // The console frame, with its sign-out form and its link back to the user's panel, is checked
    // only on full GET pages.
    if (c.admin_status == 200 && std::string(c.method) == "GET") {
      EXPECT_NE(ok.body.find("<form class=\"sign-out\" method=\"post\" action=\"/admin/logout\">"),
                std::string::npos);
      EXPECT_NE(ok.body.find("href=\"/user/dashboard\""), std::string::npos);  // back to the panel
    }
  }
}

TEST_F(ConsoleTest, AdminCookieEnsuredForTheAdministratorOnly) {
  // The request is sent directly, without the zb_csrf cookie that Login::cookies always adds, to
  // see whether the console sets it.
  test::HeaderList no_csrf = {{"Cookie", "zb_uid=" + std::to_string(admin.id) + "; zb_token=" + admin.token}};
  auto r = server.request("GET", "/admin", no_csrf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  bool set = false;
  // The administrator's reply may carry several Set-Cookie headers, so all of them are scanned for
  // zb_csrf.
  for (const auto& c : r->header_values("Set-Cookie")) set = set || c.starts_with("zb_csrf=");
  EXPECT_TRUE(set);
}

TEST_F(ConsoleTest, SignInPage) {
  auto anon = send("GET", "/admin/login", nullptr);
  EXPECT_EQ(anon.status, 200);
  EXPECT_NE(anon.body.find("<title>Console sign-in - Acme Insights - "), std::string::npos)
      << anon.body.substr(0, 400);
  // The console's sign-in form posts to the site's own /login and asks to come back to /admin.
  EXPECT_NE(anon.body.find("action=\"/login\""), std::string::npos);
  EXPECT_NE(anon.body.find("name=\"redirect\" value=\"/admin\""), std::string::npos);

  // A post to /admin/login signs nobody in; it is sent on to the site's sign-in page.
  auto post = send("POST", "/admin/login", nullptr, "username=admin&password=x");
  EXPECT_EQ(post.status, 302);
  EXPECT_EQ(post.header("Location"), "/login?redirect=/admin");

  auto a = send("GET", "/admin/login", &admin);
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.header("Location"), "/admin");

  // other_gid1 is in group 1 but its name is not admin.username, so it is refused like the member.
  // This shows that both conditions are needed.
  for (const Login* who : {&member, &other_gid1}) {
    auto m = send("GET", "/admin/login", who);
    EXPECT_EQ(m.status, 403);
    EXPECT_EQ(m.body,
              "No access to the console (it needs the Administrator group and the user name set as "
              "config.admin.username)\n");
  }
}

// The sign-in page, the refusals and the users page's answers speak the reader's language.
TEST_F(ConsoleTest, SignInRefusalsAndAnswersInTheReadersLanguage) {
  allow_language_switch();
  const struct {
    const char* lang;
    const char* title;
    const char* refused;
    const char* quota;
    const char* csrf;
  } cases[] = {{"en", "<title>Console sign-in - ", "<h1 id=\"denied-title\">No access to the console</h1>",
                "Quota updated.", "The form has expired; reload the page and try again."},
               {"zh-cn", "<title>管理登录 - ", "<h1 id=\"denied-title\">无权访问后台</h1>", "配额已更新",
                "CSRF 校验失败"}};
  const std::string id = std::to_string(member.id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string lang = std::string("?lang=") + c.lang;
    // Three answers are checked in each language: the anonymous sign-in title, the member's
    // refusal page, and the JSON messages of a valid quota post and a post with a wrong token.
    EXPECT_NE(send("GET", "/admin/login" + lang, nullptr).body.find(c.title), std::string::npos);
    EXPECT_NE(send("GET", "/admin/users" + lang, &member).body.find(c.refused), std::string::npos);
    auto quota = send(
        "POST", "/admin/users" + lang, &admin,
        form({{"user_id", id}, {"action", "quota"}, {"max_sites", "2"}, {"max_events_month", "9"}}), kJSON);
    EXPECT_EQ(body_json(quota)["message"], c.quota) << quota.body;
    auto forged = send("POST", "/admin/users" + lang, &admin, form({{"user_id", id}}, "wrong"), kJSON);
    EXPECT_EQ(body_json(forged)["message"], c.csrf) << forged.body;
  }
}

TEST_F(ConsoleTest, SignOutEndsAnySession) {
  for (const Login* who : {&admin, &member}) {
    // A link, or a post without the form token, only leads to the sign-out page.
    for (const auto& [method, body] : {std::pair{"GET", ""}, std::pair{"POST", "csrf_token=forged"}}) {
      auto kept = send(method, "/admin/logout", who, body);
      EXPECT_EQ(kept.status, 302);
      EXPECT_EQ(kept.header("Location"), "/logout");
      EXPECT_NE(db::toStr(row("SELECT login_token FROM zb_users WHERE id = ?", {who->id})["login_token"]),
                "");
    }
    // With the valid token the stored login_token is cleared, which ends the session at once.
    auto out = send("POST", "/admin/logout", who, "csrf_token=" + std::string(kCSRF));
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.header("Location"), "/login");
    EXPECT_EQ(db::toStr(row("SELECT login_token FROM zb_users WHERE id = ?", {who->id})["login_token"]), "");
    // The old cookies no longer open the console.
    EXPECT_EQ(send("GET", "/admin", who).status, 302);
  }
  // An anonymous sign-out post is still redirected, and nothing fails.
  EXPECT_EQ(send("POST", "/admin/logout", nullptr, "csrf_token=" + std::string(kCSRF)).status, 302);
}

// With single sign-on in use and a sign-out address at the provider, the console's sign-out
// ends the session here and goes on to the provider's sign-out, as the site's own does: through
// a page that navigates there by itself (the form-action policy would stop a redirect).
TEST_F(ConsoleTest, SignOutGoesOnToTheProvidersSignOut) {
  const std::string provider =
      R"("oauth2":{"enabled":true,"client_id":"c","client_secret":"s",)"
      R"("authorize_url":"https://idp.example/authorize","token_url":"https://idp.example/token",)"
      R"("userinfo_url":"https://idp.example/userinfo","redirect_uri":"https://stats.example/oauth/callback",)"
      R"("enable_local_login":true)";
  const std::string head = R"({"app":{"name":"Acme Insights","site_url":"https://stats.example/"},)"
                           R"("admin":{"username":"admin"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},)";
  // The logout_url has spaces around it. The expected onward address below is trimmed, gets
  // post_logout_redirect_uri with site_url percent-encoded appended after a joining &, and is
  // HTML-escaped inside the attributes.
  write_config(head + provider + R"(,"logout_url":" https://idp.example/logout?realm=a "}})");
  auto out = send("POST", "/admin/logout", &admin, "csrf_token=" + std::string(kCSRF));
  // The reply is a page that moves on by itself, not a redirect, and no-store keeps it out of
  // caches.
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("Cache-Control"), "no-store");
  const std::string onward =
      "https://idp.example/logout?realm=a&amp;post_logout_redirect_uri=https%3A%2F%2Fstats.example%2F";
  EXPECT_NE(out.body.find("href=\"" + onward + "\" data-provider-sign-out"), std::string::npos) << out.body;
  EXPECT_NE(out.body.find("<meta http-equiv=\"refresh\" content=\"0; url=" + onward + "\">"),
            std::string::npos);
  // Counts the cookies that are expired with Max-Age=0.
  int expired = 0;
  for (const auto& c : out.header_values("Set-Cookie"))
    if (c.find("Max-Age=0") != std::string::npos) ++expired;
  EXPECT_EQ(expired, 3);  // zb_token, zb_uid and zb_uname
  EXPECT_EQ(db::toStr(row("SELECT login_token FROM zb_users WHERE id = ?", {admin.id})["login_token"]), "");
  EXPECT_EQ(send("GET", "/admin", &admin).status, 302);

  // Without a sign-out address at the provider there is nothing more to end.
  write_config(head + provider + "}}");
  auto local = send("POST", "/admin/logout", &member, "csrf_token=" + std::string(kCSRF));
  EXPECT_EQ(local.status, 302);
  EXPECT_EQ(local.header("Location"), "/login");
}

TEST_F(ConsoleTest, DashboardCounts) {
  const std::string owner = std::to_string(member.id);
  // k2 is set to deleted_at = 0 and still counts as a live site, while k3 with a timestamp does
  // not, so sites reads 2; users is the fixture's three accounts.
  exec("INSERT INTO zb_sites (user_id, site_key, name) VALUES (" + owner + ", 'k1', 'live'), (" + owner +
       ", 'k2', 'zero')");
  exec("UPDATE zb_sites SET deleted_at = 0 WHERE site_key = 'k2'");
  exec("INSERT INTO zb_sites (user_id, site_key, name, deleted_at) VALUES (" + owner +
       ", 'k3', 'gone', 1700000000)");
  auto r = send("GET", "/admin", &admin);
  ASSERT_EQ(r.status, 200);
  // Finds the KPI marker, then the next "data-num>" (9 characters) and returns the text up to the
  // next '<'. For example, data-num>3< gives "3".
  auto kpi = [&](const std::string& name) {
    size_t at = r.body.find("data-kpi=\"" + name + "\"");
    EXPECT_NE(at, std::string::npos) << name;
    size_t v = r.body.find("data-num>", at);
    return r.body.substr(v + 9, r.body.find('<', v) - v - 9);
  };
  EXPECT_EQ(kpi("users"), "3");
  EXPECT_EQ(kpi("sites"), "2");
  EXPECT_EQ(kpi("events"), "0");
}

// ---- users ----

struct UserAction {
  const char* name;
  // Extra form pairs, appended unescaped after user_id.
  std::vector<std::pair<std::string, std::string>> fields;
  const char* message;
  const char* audit;
  // Expected audit detail: the new group for set_gid, empty otherwise.
  const char* detail;
  const char* check_sql;  // must give 1 afterwards for the member
};

// The cases run in order on the same member, so enable comes after disable and brings status back
// to 1 before set_gid and quota.
TEST_F(ConsoleTest, UserActionsAndTheirAuditRows) {
  const UserAction cases[] = {
      {"disable",
       {{"action", "disable"}},
       "User disabled.",
       "user.disable",
       "",
       "SELECT status = 0 AND login_token = '' FROM zb_users WHERE id = ?"},
      {"enable",
       {{"action", "enable"}},
       "User enabled.",
       "user.enable",
       "",
       "SELECT status = 1 FROM zb_users WHERE id = ?"},
      {"set_gid",
       {{"action", "set_gid"}, {"gid", "8"}},
       "User group updated.",
       "user.set_gid",
       "8",
       "SELECT gid = 8 FROM zb_users WHERE id = ?"},
      {"quota",
       {{"action", "quota"}, {"max_sites", "-1"}, {"max_events_month", "abc"}},
       "Quota updated.",
       "user.quota",
       "",
       "SELECT max_sites = -1 AND max_events_month = 0 FROM zb_users WHERE id = ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = form({{"user_id", std::to_string(member.id)}});
    for (const auto& [k, v] : c.fields) body += "&" + k + "=" + v;
    auto r = send("POST", "/admin/users", &admin, body, kJSON);
    EXPECT_EQ(r.status, 200);
    Json j = body_json(r);
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["message"], c.message);
    EXPECT_EQ(j["data"]["message"], c.message);
    EXPECT_EQ(j["data"]["reload"], true);
    EXPECT_EQ(scalar(c.check_sql, {member.id}), 1);
    // The fixture inserts users without updated_at, and each action is expected to set it above
    // zero.
    EXPECT_GT(scalar("SELECT updated_at FROM zb_users WHERE id = ?", {member.id}), 0);
    // Takes the newest audit row for the action, by descending id.
    auto a =
        row("SELECT * FROM zb_audit_logs WHERE action = ? ORDER BY id DESC LIMIT 1", {std::string(c.audit)});
    EXPECT_EQ(db::toInt64(a["admin_id"]), admin.id);
    EXPECT_EQ(db::toInt64(a["user_id"]), member.id);
    EXPECT_EQ(db::toStr(a["target_type"]), "user");
    EXPECT_EQ(db::toInt64(a["target_id"]), member.id);
    EXPECT_EQ(db::toStr(a["detail"]), c.detail);
  }
  // Without JSON: back to the list.
  auto r = send("POST", "/admin/users", &admin,
                form({{"user_id", std::to_string(member.id)}, {"action", "enable"}}));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/admin/users");
}

TEST_F(ConsoleTest, DisablingEndsTheSessionAtOnce) {
  // The request carries the member's cookies, so GetSessionUser on it reflects the stored login
  // token.
  http::Request q;
  q.headers.add("Cookie", member.cookies());
  ASSERT_TRUE(core::GetSessionUser(q));
  auto r = send("POST", "/admin/users", &admin,
                form({{"user_id", std::to_string(member.id)}, {"action", "disable"}}));
  EXPECT_EQ(r.status, 302);
  // The member's very next request is anonymous: the console sends them to the sign-in.
  EXPECT_EQ(send("GET", "/admin", &member).status, 302);
  EXPECT_FALSE(core::GetSessionUser(q));
  // Enabling again does not bring the old session back.
  send("POST", "/admin/users", &admin, form({{"user_id", std::to_string(member.id)}, {"action", "enable"}}));
  EXPECT_FALSE(core::GetSessionUser(q));
}

TEST_F(ConsoleTest, UserFormRefusals) {
  struct Case {
    const char* name;
    std::string body;
    bool json;
    int status;
    const char* message;  // JSON mode
  };
  const std::string id = std::to_string(member.id);
  // A post with no token at all, in page mode, is redirected to the list and not answered with
  // 403. Group 2 and a non-numeric group are both unknown.
  const Case cases[] = {
      {"bad token", form({{"user_id", id}, {"action", "disable"}}, "wrong"), true, 403,
       "The form has expired; reload the page and try again."},
      {"no token", "user_id=" + id + "&action=disable", false, 302, nullptr},
      {"group 2", form({{"user_id", id}, {"action", "set_gid"}, {"gid", "2"}}), true, 400,
       "Unknown user group."},
      {"group 2, page", form({{"user_id", id}, {"action", "set_gid"}, {"gid", "2"}}), false, 302, nullptr},
      {"group text", form({{"user_id", id}, {"action", "set_gid"}, {"gid", "x"}}), true, 400,
       "Unknown user group."},
      {"unknown", form({{"user_id", id}, {"action", "delete"}}), true, 400, "Unknown action."},
      {"unknown, page", form({{"user_id", id}, {"action", ""}}), false, 302, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", "/admin/users", &admin, c.body, c.json ? kJSON : test::HeaderList{});
    EXPECT_EQ(r.status, c.status);
    if (c.message) {
      Json j = body_json(r);
      EXPECT_EQ(j["success"], false);
      EXPECT_EQ(j["error_code"], c.status);
      EXPECT_EQ(j["message"], c.message);
    } else {
      EXPECT_EQ(r.header("Location"), "/admin/users");
    }
    // Nothing changed, nothing audited.
    EXPECT_EQ(
        scalar("SELECT status = 1 AND gid = 4 AND login_token <> '' FROM zb_users WHERE id = ?", {member.id}),
        1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs"), 0);
  }
}

// The account named admin.username is never disabled nor moved out of the administrators'
// group from the console; the refusal is said in the console's language, and every other
// action on the account still works.
TEST_F(ConsoleTest, TheConsoleAdministratorCannotBeLockedOut) {
  allow_language_switch();
  const std::string id = std::to_string(admin.id);
  struct Case {
    const char* name;
    std::string target, body;
    bool json;
    const char* message;  // JSON mode
  };
  // The third case pads user_id with a leading space and is still recognised as the
  // administrator's account.
  const Case refused[] = {
      {"disable", "/admin/users", form({{"user_id", id}, {"action", "disable"}}), true,
       "The console administrator's account (admin.username) cannot be disabled or moved out of the "
       "administrators' group."},
      {"members", "/admin/users?lang=zh-cn", form({{"user_id", id}, {"action", "set_gid"}, {"gid", "4"}}),
       true, "控制台管理员账号（admin.username）不能停用，也不能移出管理员组。"},
      {"third group", "/admin/users", form({{"user_id", " " + id}, {"action", "set_gid"}, {"gid", "8"}}),
       true,
       "The console administrator's account (admin.username) cannot be disabled or moved out of the "
       "administrators' group."},
      {"disable, page", "/admin/users", form({{"user_id", id}, {"action", "disable"}}), false, nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", c.target, &admin, c.body, c.json ? kJSON : test::HeaderList{});
    // In JSON mode the refusal is a 403 with the message; a page post redirects with
    // err=admin_locked.
    if (c.json) {
      EXPECT_EQ(r.status, 403);
      Json j = body_json(r);
      EXPECT_EQ(j["success"], false);
      EXPECT_EQ(j["message"], c.message);
    } else {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.header("Location"), "/admin/users?err=admin_locked");
    }
    EXPECT_EQ(scalar("SELECT status = 1 AND gid = 1 FROM zb_users WHERE id = ?", {admin.id}), 1);
    EXPECT_EQ(send("GET", "/admin", &admin).status, 200);  // still signed in
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs"), 0);
  }

  // The other actions on the account, and both on another group-1 account.
  const std::pair<std::string, std::string> allowed[] = {
      {id, "action=set_gid&gid=1"},
      {id, "action=quota&max_sites=9&max_events_month=7"},
      {std::to_string(other_gid1.id), "action=set_gid&gid=4"},
      {std::to_string(other_gid1.id), "action=disable"},
  };
  for (const auto& [who, fields] : allowed) {
    SCOPED_TRACE(fields);
    // The raw field pairs follow the form's token and user_id.
    auto r = send("POST", "/admin/users", &admin, form({{"user_id", who}}) + "&" + fields, kJSON);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_json(r)["success"], true);
  }
  EXPECT_EQ(scalar("SELECT status = 1 AND gid = 1 AND max_sites = 9 FROM zb_users WHERE id = ?", {admin.id}),
            1);
  EXPECT_EQ(scalar("SELECT status = 0 AND gid = 4 FROM zb_users WHERE id = ?", {other_gid1.id}), 1);

  // The list offers no Disable on the administrator's row, and the page knows the refusal's text.
  auto page = send("GET", "/admin/users", &admin);
  size_t at = page.body.find("data-user-row=\"" + id + "\"");
  ASSERT_NE(at, std::string::npos);
  // The row is cut at its first </tr> so that the checks below cannot match markup from other
  // rows.
  std::string admin_row = page.body.substr(at, page.body.find("</tr>", at) - at);
  EXPECT_EQ(admin_row.find("value=\"disable\""), std::string::npos) << admin_row;
  // Nor another group: the row shows the stored one as text.
  EXPECT_EQ(admin_row.find("name=\"gid\""), std::string::npos) << admin_row;
  EXPECT_NE(admin_row.find("<span class=\"group-fixed\">" + core::TL("en", "admin.users.gid_1") + "</span>"),
            std::string::npos)
      << admin_row;
  size_t mei = page.body.find("data-user-row=\"" + std::to_string(member.id) + "\"");
  EXPECT_NE(page.body.find("value=\"disable\"", mei), std::string::npos);
  EXPECT_NE(page.body.find("<select id=\"gid-" + std::to_string(member.id) + "\" name=\"gid\">", mei),
            std::string::npos);
  // The refusal text is embedded in a data attribute for the page's script, with the apostrophe
  // escaped as &#39;.
  EXPECT_NE(page.body.find("data-err-admin_locked=\"The console administrator&#39;s account"),
            std::string::npos);
}

// The forgotten-password form leaves an audit row for the administrator; the users page lists
// the accounts that asked and got no new password since, and sets one, which ends the account's
// session.
TEST_F(ConsoleTest, ForgottenPasswordRequestsGetANewPassword) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Writes audit rows directly, age seconds before now; the ASSERT inside the lambda only leaves
  // the lambda.
  auto audit = [&](int64_t user, const std::string& action, int64_t age) {
    ASSERT_TRUE(db->InsertPrepared(
        "INSERT INTO zb_audit_logs (admin_id, user_id, action, target_type, target_id, detail, created_at) "
        "VALUES (0, ?, ?, 'user', ?, 'typed@example.test', ?)",
        {user, action, user, now - age}));
  };
  // Only the member should be listed: two requests, so its count is 2. The request with user 0 has
  // no account, other_gid1's is too old, and the administrator's was followed by its own password
  // change.
  audit(member.id, "user.forgot_request", 500);
  audit(member.id, "user.forgot_request", 100);
  audit(0, "user.forgot_request", 100);                     // no account matched
  audit(other_gid1.id, "user.forgot_request", 40 * 86400);  // too old
  audit(admin.id, "user.forgot_request", 300);              // answered by a change of its own
  audit(admin.id, "user.password_change", 200);
  // Collects each forgotten-password row of the users page, each cut at its own </tr>.
  auto listed = [&] {
    auto page = send("GET", "/admin/users", &admin);
    EXPECT_EQ(page.status, 200);
    std::vector<std::string> rows;
    for (size_t at = page.body.find("data-forgot-row=\""); at != std::string::npos;
         at = page.body.find("data-forgot-row=\"", at + 1)) {
      std::string row = page.body.substr(at, page.body.find("</tr>", at) - at);
      rows.push_back(row);
    }
    return rows;
  };
  auto rows = listed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("data-forgot-row=\"" + std::to_string(member.id) + "\""), std::string::npos);
  EXPECT_NE(rows[0].find("mei@example.test"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("<td class=\"num\">2</td>"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("name=\"action\" value=\"set_password\""), std::string::npos) << rows[0];

  const std::string id = std::to_string(member.id);
  const std::string hash_before =
      db::toStr(row("SELECT password FROM zb_users WHERE id = ?", {member.id})["password"]);
  struct Refused {
    const char* name;
    std::string password;
    bool json;
  };
  // Refused passwords: 5 characters, 73 bytes (over bcrypt's 72-byte input), one with an embedded
  // NUL, and an empty one sent as a page post.
  const Refused refused[] = {
      {"short", "12345", true},
      {"longer than bcrypt takes", std::string(73, 'p'), true},
      {"with a NUL", std::string("secret\0secret", 13), true},
      {"short, page", "", false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", "/admin/users", &admin,
                  form({{"user_id", id}, {"action", "set_password"}, {"new_password", c.password}}),
                  c.json ? kJSON : test::HeaderList{});
    if (c.json) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(body_json(r)["message"], core::T("admin.users.err_password"));
    } else {
      EXPECT_EQ(r.header("Location"), "/admin/users?err=password");
    }
    EXPECT_EQ(db::toStr(row("SELECT password FROM zb_users WHERE id = ?", {member.id})["password"]),
              hash_before);
    EXPECT_EQ(audit_count("user.password_set"), 0);
  }
  http::Request q;
  q.headers.add("Cookie", member.cookies());
  ASSERT_TRUE(core::GetSessionUser(q));

  auto r = send("POST", "/admin/users", &admin,
                form({{"user_id", id}, {"action", "set_password"}, {"new_password", " new secret "}}), kJSON);
  EXPECT_EQ(r.status, 200);
  Json j = body_json(r);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["message"], core::T("admin.users.password_set"));
  EXPECT_EQ(j["data"]["reload"], true);
  auto u = row("SELECT password, login_token, updated_at FROM zb_users WHERE id = ?", {member.id});
  EXPECT_TRUE(accounts::check_password(db::toStr(u["password"]), " new secret "));  // as typed
  EXPECT_EQ(db::toStr(u["login_token"]), "");
  EXPECT_GE(db::toInt64(u["updated_at"]), now);
  EXPECT_FALSE(core::GetSessionUser(q));  // the account's session has ended
  auto a = row("SELECT * FROM zb_audit_logs WHERE action = 'user.password_set'");
  EXPECT_EQ(db::toInt64(a["admin_id"]), admin.id);
  EXPECT_EQ(db::toInt64(a["user_id"]), member.id);
  EXPECT_EQ(db::toStr(a["target_type"]), "user");
  EXPECT_EQ(db::toInt64(a["target_id"]), member.id);
  EXPECT_EQ(db::toStr(a["detail"]), "");
  // The member's password_set is newer than its requests, so the list is empty.
  EXPECT_EQ(listed().size(), 0u);  // answered

  // A request after that waits again.
  audit(member.id, "user.forgot_request", -1);
  EXPECT_EQ(listed().size(), 1u);
}

// An action on an account that does not exist does nothing, says so, and leaves no audit row,
// whichever action it is and whether the page asked for JSON or not.
TEST_F(ConsoleTest, AnActionOnAMissingAccountIsNotFound) {
  allow_language_switch();
  const std::pair<std::string, std::string> actions[] = {
      {"enable", ""},
      {"disable", ""},
      {"set_gid", "&gid=8"},
      {"quota", "&max_sites=9&max_events_month=9"},
      {"set_password", "&new_password=a+new+secret"},
  };
  for (const auto& [action, fields] : actions) {
    // An id that matches no account, 0, and a non-numeric id are all expected to get 404.
    for (const char* id : {"424242", "0", "abc"}) {
      for (const bool json : {true, false}) {
        SCOPED_TRACE(action + " on " + id + (json ? ", JSON" : ", page"));
        auto r =
            send("POST", "/admin/users?lang=zh-cn", &admin,
                 form({{"user_id", id}, {"action", action}}) + fields, json ? kJSON : test::HeaderList{});
        EXPECT_EQ(r.status, 404);
        if (json) {
          Json j = body_json(r);
          EXPECT_EQ(j["success"], false);
          EXPECT_EQ(j["error_code"], 404);
          EXPECT_EQ(j["message"], "该账号不存在（或已被删除），未做任何更改。");
        } else {
          // In page mode the answer is the message as plain text with a trailing newline.
          EXPECT_EQ(r.body, "该账号不存在（或已被删除），未做任何更改。\n");
        }
      }
    }
  }
  // No audit row, and no account's updated_at has moved from the fixture's value.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users WHERE updated_at > 0"), 0);
}

TEST_F(ConsoleTest, UserListShowsNewestFirst) {
  // The member gets an email with markup and a NULL group.
  exec("UPDATE zb_users SET email = '<b>x</b>@example.test', gid = NULL WHERE username = 'mei'");
  auto r = send("GET", "/admin/users", &admin);
  ASSERT_EQ(r.status, 200);
  // All three accounts have the same created_at, yet the expected order is the reverse of their
  // insertion in the fixture.
  size_t root_at = r.body.find("data-user-row=\"" + std::to_string(other_gid1.id) + "\"");
  size_t mei_at = r.body.find("data-user-row=\"" + std::to_string(member.id) + "\"");
  size_t admin_at = r.body.find("data-user-row=\"" + std::to_string(admin.id) + "\"");
  ASSERT_NE(admin_at, std::string::npos);
  EXPECT_LT(root_at, mei_at);
  EXPECT_LT(mei_at, admin_at);
  // The markup in the email is shown escaped, never raw.
  EXPECT_EQ(r.body.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;b&gt;x&lt;/b&gt;@example.test"), std::string::npos);
  // A NULL group reads as the members' group.
  std::string mei_row = r.body.substr(mei_at, r.body.find("</tr>", mei_at) - mei_at);
  EXPECT_NE(mei_row.find("<option value=\"4\" selected>"), std::string::npos) << mei_row;
  EXPECT_NE(r.body.find("name=\"csrf_token\" value=\"" + std::string(kCSRF) + "\""), std::string::npos);
}

TEST_F(ConsoleTest, SiteListShowsLiveSitesWithOwners) {
  const std::string owner = std::to_string(member.id);
  // "Shop & Co" must come out HTML-escaped.
  exec("INSERT INTO zb_sites (user_id, site_key, name, domain) VALUES (" + owner +
       ", 'key-live', 'Shop & Co', 'shop.example')");
  exec("INSERT INTO zb_sites (user_id, site_key, name, deleted_at) VALUES (" + owner +
       ", 'key-gone', 'Gone', 5)");
  // This site's owner id 99 matches no account, yet the site is still listed; it is also expected
  // before key-live.
  exec("INSERT INTO zb_sites (user_id, site_key, name) VALUES (99, 'key-orphan', 'Orphan')");
  auto r = send("GET", "/admin/sites", &admin);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Shop &amp; Co"), std::string::npos);
  EXPECT_NE(r.body.find("key-orphan"), std::string::npos);
  // The site with a deletion timestamp (5) is left out.
  EXPECT_EQ(r.body.find("key-gone"), std::string::npos);
  EXPECT_LT(r.body.find("key-orphan"), r.body.find("key-live"));
  // The owner cell shows the username, then its id after #.
  EXPECT_NE(r.body.find("<td>mei <span class=\"muted\">#" + std::to_string(member.id)), std::string::npos);
}

}  // namespace
}  // namespace zb::admin::testing
