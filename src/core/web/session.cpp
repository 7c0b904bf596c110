#include "core/web/session.h"

#include <ctime>

#include "core/brand.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/masking.h"
#include "core/page/page_record.h"
#include "core/page/render.h"
#include "core/web/middleware.h"
#include "core/web/reply.h"
#include "db/convert.h"
#include "util/crypto.h"
#include "util/ipnet.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/utf8.h"

namespace zb::core {

namespace {

constexpr int64_t kSessionMaxAge = 1209600;  // 14 days

// The token is compared after the read, in constant time, against the stored digest.
constexpr std::string_view kSelectSessionUser = R"sql(
SELECT id, username, email, COALESCE(gid,4) AS gid, login_token, status FROM zb_users WHERE id=? LIMIT 1)sql";

constexpr std::string_view kUpdateLoginToken = R"sql(
UPDATE zb_users SET login_token=?, last_login_at=? WHERE id=?)sql";

constexpr std::string_view kInsertAudit = R"sql(
INSERT INTO zb_audit_logs (admin_id, user_id, action, target_type, target_id, ip_hash, detail, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?))sql";

const char* kSessionCookies[] = {"zb_token", "zb_uid", "zb_uname"};

std::string token_digest(std::string_view token) {
  return util::sha256_hex(token);
}

// The configured proxies, or loopback when none are given.
std::vector<util::IPPrefix> trusted_proxies() {
  std::vector<util::IPPrefix> out;
  ConfigPtr c = GetConfig();
  if (c && c->server.trusted_proxies && !c->server.trusted_proxies->empty()) {
    for (const auto& p : *c->server.trusted_proxies)
      if (auto pre = util::ParsePrefix(p)) out.push_back(*pre);
    return out;
  }
  out.push_back(*util::ParsePrefix("127.0.0.1"));
  out.push_back(*util::ParsePrefix("::1"));
  return out;
}

// The address of the text, one pair of enclosing brackets allowed.
std::optional<util::IPAddr> address_of(std::string_view text) {
  std::string_view a = text;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  return util::ParseIP(a);
}

bool is_trusted(std::string_view addr, const std::vector<util::IPPrefix>& trusted) {
  auto ip = address_of(addr);
  if (!ip) return false;
  for (const auto& p : trusted)
    if (p.contains(*ip)) return true;
  return false;
}

// The connection's remote address without its port ("[::1]" keeps its brackets).
std::string peer_of(const http::Request& r) {
  const std::string& remote = r.remote_addr;
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// A request that still carries a session token which no longer signs anyone in (a newer sign-in
// replaced it, or the account was closed) is told on the sign-in page that its session ended.
// The notice follows from the visitor's own cookie alone: it says nothing about any account that
// the visitor did not already hold.
void login_redirect(http::Response& w, const http::Request& r) {
  const std::string* token = r.cookie("zb_token");
  const bool ended = token && !util::trim_view(*token).empty();
  w.status = 302;
  w.headers.set("Location", std::string("/login?") + (ended ? "msg=session_ended&" : "") +
                                "redirect=" + util::query_escape(r.request_uri()));
}

}  // namespace

Result<std::string> newToken() {
  return util::random_hex(24);
}

bool is_administrator(const SessionUser& u) {
  return u.GID == 1 && u.Username == AdminUsername();
}

std::optional<SessionUser> GetSessionUser(const http::Request& r) {
  const std::string* token = r.cookie("zb_token");
  if (!token || util::trim_view(*token).empty()) return std::nullopt;
  const std::string* uid = r.cookie("zb_uid");
  if (!uid) return std::nullopt;
  auto id = util::parse_int64(*uid);
  if (!id || *id <= 0) return std::nullopt;
  auto d = GetDB();
  if (!d) return std::nullopt;
  auto row = d->GetRowPrepared(kSelectSessionUser, {*id});
  if (!row || !*row) return std::nullopt;
  const db::Row& u = **row;
  std::string stored = db::toStr(u["login_token"]);
  if (stored.empty() || !util::constant_time_equal(stored, token_digest(*token))) return std::nullopt;
  if (db::toInt(u["status"]) != 1) return std::nullopt;
  return SessionUser{*id, db::toStr(u["username"]), db::toStr(u["email"]),
                     static_cast<int>(db::toInt(u["gid"])), *token};
}

Result<std::string> touchUserLoginToken(int64_t user_id) {
  auto token = newToken();
  if (!token) return token;
  auto d = GetDB();
  if (!d) return fail("数据库未连接");
  auto r = d->UpdatePrepared(kUpdateLoginToken,
                             {token_digest(*token), static_cast<int64_t>(std::time(nullptr)), user_id});
  if (!r) return std::unexpected(r.error());
  return token;
}

bool cookieSecure(const http::Request* r) {
  return r && request_is_https(*r, true);
}

void setCookie(http::Response& w, const http::Request* r, const std::string& name, const std::string& value,
               int64_t max_age_seconds, bool http_only) {
  http::Cookie c;
  c.name = name;
  c.value = value;
  c.path = "/";
  c.max_age = max_age_seconds < 0 ? 0 : max_age_seconds;
  c.http_only = http_only;
  c.secure = cookieSecure(r);
  c.same_site = http::SameSite::Lax;
  w.set_cookie(c);
}

std::string cookieValue(const http::Request* r, std::string_view name) {
  if (!r || name.empty()) return "";
  const std::string* v = r->cookie(name);
  return v ? util::trim(*v) : "";
}

void SetUserSession(http::Response& w, const http::Request& r, int64_t user_id, const std::string& username,
                    const std::string& token) {
  setCookie(w, &r, "zb_token", token, kSessionMaxAge, true);
  setCookie(w, &r, "zb_uid", std::to_string(user_id), kSessionMaxAge, true);
  setCookie(w, &r, "zb_uname", username, kSessionMaxAge, true);
  // A fresh form token with every session: a token planted or seen before the sign-in is of no
  // use afterwards.
  if (auto csrf = newToken())
    setCookie(w, &r, "zb_csrf", *csrf, kSessionMaxAge, false);
  else
    util::warnf("warn: csrf token:", "%v", csrf.error().message);
}

void ClearUserSession(http::Response& w) {
  for (const char* name : kSessionCookies) setCookie(w, nullptr, name, "", -1, true);
}

bool csrfRequiredMethod(std::string_view method) {
  std::string m = util::to_upper(util::trim(method));
  return m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
}

std::string EnsureCSRFCookie(http::Response& w, const http::Request& r) {
  const std::string* have = r.cookie("zb_csrf");
  if (have && !have->empty()) return *have;
  auto token = newToken();
  if (!token) {
    util::warnf("warn: csrf token:", "%v", token.error().message);
    return "";
  }
  setCookie(w, &r, "zb_csrf", *token, kSessionMaxAge, false);
  return *token;
}

bool CheckCSRF(http::Request& r) {
  const std::string* cookie = r.cookie("zb_csrf");
  if (!cookie || cookie->empty()) return false;
  // A body that does not parse leaves the form empty; the header may still carry the token.
  (void)r.parse_form();  // not a failure here
  // From the body or the header only: a token in the query string would be written into links,
  // logs and Referer headers.
  std::string sent = r.post_form_value("csrf_token");
  if (sent.empty()) sent = r.headers.get("X-CSRF-Token");
  return !sent.empty() && util::constant_time_equal(sent, *cookie);
}

std::optional<SessionUser> requireLogin(http::Response& w, const http::Request& r) {
  auto u = GetSessionUser(r);
  if (!u) login_redirect(w, r);
  return u;
}

namespace {

// A console page asked for by a signed-in account that is not the console administrator: page
// "403.html" in the site's frame, which says whose the console is and leads to the account's
// own panel or to signing in as another; the plain text where no page can be rendered.
void refuse_console_page(http::Response& w, const http::Request& r, const SessionUser& u) {
  const std::string refused = T("admin.err_no_access");
  TemplateData d = baseTemplateUser(r, u);
  d.Title = refused + " - " + d.SiteName + " - " + GetProductDisplayName();
  d.CurrentPage = "403";
  auto page = RenderBytes("403.html", d);
  if (!page) {
    util::logf("warn: console refusal page: %v", page.error().message);
    return write_plain_text(w, 403, refused);
  }
  w.status = 403;
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.body = std::move(*page);
}

}  // namespace

std::optional<SessionUser> requireAdmin(http::Response& w, const http::Request& r) {
  auto u = GetSessionUser(r);
  if (!u) {
    login_redirect(w, r);
    return std::nullopt;
  }
  if (!is_administrator(*u)) {
    refuse_console_page(w, r, *u);
    return std::nullopt;
  }
  EnsureCSRFCookie(w, r);
  return u;
}

std::optional<SessionUser> requireAdminJSON(http::Response& w, http::Request& r) {
  auto u = GetSessionUser(r);
  if (!u) {
    WriteError(w, 401, 401, T("admin.err_signed_out"));
    return std::nullopt;
  }
  if (!is_administrator(*u)) {
    WriteError(w, 403, 403, T("admin.err_no_access"));
    return std::nullopt;
  }
  EnsureCSRFCookie(w, r);
  if (csrfRequiredMethod(r.method) && !CheckCSRF(r)) {
    WriteError(w, 403, 403, T("err_csrf"));
    return std::nullopt;
  }
  return u;
}

bool from_trusted_proxy(const http::Request& r) {
  return is_trusted(peer_of(r), trusted_proxies());
}

bool is_trusted_proxy(const util::IPAddr& peer) {
  for (const auto& p : trusted_proxies())
    if (p.contains(peer)) return true;
  return false;
}

std::string clientIP(const http::Request& r) {
  std::string peer = peer_of(r);
  auto trusted = trusted_proxies();
  if (!is_trusted(peer, trusted)) return peer;
  // Only items that are IP addresses count: anything else a client put in the header (a name,
  // "unknown", random text) is passed over, so it can never stand for a client of its own.
  std::vector<std::string> hops;
  for (const auto& item : util::split(r.headers.get("X-Forwarded-For"), ",")) {
    std::string t = util::trim(item);
    if (address_of(t)) hops.push_back(t);
  }
  if (!hops.empty()) {
    for (auto it = hops.rbegin(); it != hops.rend(); ++it)
      if (!is_trusted(*it, trusted)) return *it;
    return hops.front();
  }
  std::string real = util::trim(r.headers.get("X-Real-IP"));
  return address_of(real) ? real : peer;
}

std::string safeRedirect(std::string_view target) {
  std::string t = util::trim(target);
  if (!t.starts_with("/") || t.starts_with("//")) return "";
  for (char c : t)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return "";
  return t;
}

void writeAudit(int64_t admin_id, int64_t user_id, const std::string& action, const std::string& target_type,
                int64_t target_id, const std::string& client_address, const std::string& detail) {
  auto d = GetDB();
  if (!d) return;
  // A failed audit write never fails the action that was audited; it leaves a log line.
  auto written = d->InsertPrepared(
      kInsertAudit,
      {admin_id, user_id, std::string(util::utf8_cut_bytes(action, 64)),
       std::string(util::utf8_cut_bytes(target_type, 32)), target_id, MaskIP(client_address),
       std::string(util::utf8_cut_bytes(detail, 65535)), static_cast<int64_t>(std::time(nullptr))});
  if (!written) util::warnf("[audit]", "%s: %v", action, written.error().message);
}

}  // namespace zb::core
