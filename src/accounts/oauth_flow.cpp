/*
 * Runs the start of the OAuth2 authorization-code flow and the step that turns a finished sign-in
 * into a session. startOAuthAuthorization reads the ready OAuth2 block, draws random state bytes
 * and picks the return path. It then writes the three flow cookies through setOAuthFlowCookies and
 * redirects to the address built by oauth_authorize_address; each failure along the way ends in
 * failed_start. Every flow cookie goes through set_flow_cookie with the same path, flags and
 * Secure choice, so clearOAuthFlowCookies can overwrite them with Max-Age 0. oauthEstablishSession
 * stores a fresh login token before it sets the session and writes the audit row.
 */
#include "accounts/oauth_flow.h"

#include "accounts/auth_page.h"
#include "accounts/oauth_hooks.h"
#include "core/web/session.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::accounts {

namespace {

// Seconds the flow cookies live; a callback that comes later finds no oauth_csrf and fails with
// oauth_state.
constexpr int64_t kFlowCookieMaxAge = 600;
// 24 random bytes base64url-encode to exactly 32 characters of state, since 24 bytes are 192 bits,
// or 32 groups of 6.
constexpr size_t kStateBytes = 24;
// The names clearOAuthFlowCookies deletes; this list has to match every cookie setOAuthFlowCookies
// writes.
constexpr const char* kFlowCookies[] = {"oauth_csrf", "oauth_intent", "oauth_next"};

void set_flow_cookie(http::Response& w, bool secure, const std::string& name, const std::string& value,
                     int64_t max_age) {
  http::Cookie c;
  c.name = name;
  c.value = value;
  c.path = "/";
  c.max_age = max_age;
  c.http_only = true;
  c.secure = secure;
  // Lax lets the browser send these cookies on the provider's top-level redirect back to the
  // callback.
  c.same_site = http::SameSite::Lax;
  w.set_cookie(c);
}

void failed_start(http::Response& w, const http::Request& r) {
  redirect_to(w, r, "/login?err=oauth_failed");
}

}  // namespace

bool oauthCookieSecure(const core::OAuth2Config& block, const http::Request& r) {
  return block.cookie_secure || core::cookieSecure(&r);
}

void setOAuthFlowCookies(http::Response& w, const http::Request& r, const core::OAuth2Config& block,
                         const std::string& state, const std::string& next, std::string_view intent) {
  const bool secure = oauthCookieSecure(block, r);
  set_flow_cookie(w, secure, "oauth_csrf", state, kFlowCookieMaxAge);
  set_flow_cookie(w, secure, "oauth_intent", intent.empty() ? "login" : std::string(intent),
                  kFlowCookieMaxAge);
  const std::string safe = core::safeRedirect(next);
  // When safeRedirect rejects next, the cookie is deleted with Max-Age 0 instead of being written,
  // so an oauth_next left from an earlier flow does not carry over.
  if (safe.empty())
    set_flow_cookie(w, secure, "oauth_next", "", 0);
  else
    set_flow_cookie(w, secure, "oauth_next", safe, kFlowCookieMaxAge);
}

void clearOAuthFlowCookies(http::Response& w, const http::Request& r, const core::OAuth2Config& block) {
  const bool secure = oauthCookieSecure(block, r);
  for (const char* name : kFlowCookies) set_flow_cookie(w, secure, name, "", 0);
}

std::string oauthLinkReturnPath(const http::Request& r) {
  const std::string* next = r.cookie("oauth_next");
  // A missing or rejected cookie falls back to the password page.
  std::string safe = next ? core::safeRedirect(*next) : "";
  return safe.empty() ? "/user/password" : safe;
}

Result<std::string> oauth_authorize_address(const core::OAuth2Config& block, const std::string& state) {
  auto u = util::url_parse(util::trim(block.authorize_url));
  if (!u) return std::unexpected(u.error());
  // A relative or host-less authorize_url is refused, so the browser is never sent to a partial
  // address.
  if (u->scheme.empty() || u->host.empty()) return fail("authorize_url lacks a scheme or host");
  // Pairs already in authorize_url are kept; the five flow keys set below replace any pairs with
  // the same name.
  util::Values q = util::parse_query(u->raw_query);
  q.set("response_type", "code");
  q.set("client_id", util::trim(block.client_id));
  q.set("redirect_uri", util::trim(block.redirect_uri));
  q.set("scope", block.ScopesOrDefault());
  q.set("state", state);
  u->raw_query = q.encode();
  u->force_query = false;
  return u->str();
}

void startOAuthAuthorization(http::Response& w, const http::Request& r, std::string_view intent) {
  core::ConfigPtr cfg = core::GetConfig();
  const core::OAuth2Config* block = cfg ? cfg->OAuth2Ready() : nullptr;
  if (!block) return failed_start(w, r);
  auto random = util::random_bytes(kStateBytes);
  if (!random) {
    util::warnf("[oauth] state:", "%v", random.error().message);
    return failed_start(w, r);
  }
  const std::string state = util::base64url_encode(*random);
  std::string next = core::safeRedirect(util::trim(r.query.get("redirect")));
  if (intent == "link" && next.empty())
    next = util::trim(r.headers.get("Referer")).find("/admin/") != std::string::npos ? "/admin/settings"
                                                                                     : "/user/password";
  setOAuthFlowCookies(w, r, *block, state, next, intent);
  auto address = oauth_authorize_address(*block, state);
  if (!address) return failed_start(w, r);  // the cookies just set stay until they expire
  w.redirect(r, *address, 302);
}

bool oauthEstablishSession(http::Response& w, const http::Request& r, int64_t user_id,
                           const std::string& username) {
  // The token is stored first; when that fails, no session cookie is set and no audit row is
  // written.
  auto token = core::touchUserLoginToken(user_id);
  if (!token) {
    util::warnf("[oauth] session:", "%v", token.error().message);
    failed_start(w, r);
    return false;
  }
  core::SetUserSession(w, r, user_id, username, *token);
  core::writeAudit(0, user_id, "user.oauth_login", "user", user_id, core::clientIP(r), "");
  return true;
}

}  // namespace zb::accounts
