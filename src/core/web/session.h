#pragma once
// The login session, CSRF protection, access guards and the small request helpers every
// handler stands on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/error.h"
#include "util/ipnet.h"

namespace zb::core {

struct SessionUser {
  int64_t UserID = 0;
  std::string Username;
  std::string Email;
  int GID = 0;
  std::string Token;
};

// 24 random bytes as 48 lower-case hex characters.
Result<std::string> newToken();

// The signed-in user of the request (one database read per call), or nothing.
std::optional<SessionUser> GetSessionUser(const http::Request& r);
// Stores a new login token (its SHA-256 digest) and the sign-in time; returns the token.
Result<std::string> touchUserLoginToken(int64_t user_id);
// Sets zb_token, zb_uid and zb_uname, and a new zb_csrf form token.
void SetUserSession(http::Response& w, const http::Request& r, int64_t user_id, const std::string& username,
                    const std::string& token);
void ClearUserSession(http::Response& w);
bool is_administrator(const SessionUser& u);

bool cookieSecure(const http::Request* r);
void setCookie(http::Response& w, const http::Request* r, const std::string& name, const std::string& value,
               int64_t max_age_seconds, bool http_only);
std::string cookieValue(const http::Request* r, std::string_view name);

bool csrfRequiredMethod(std::string_view method);
std::string EnsureCSRFCookie(http::Response& w, const http::Request& r);
// The zb_csrf cookie equals the body field csrf_token, or the header X-CSRF-Token when that
// field is empty (never a query parameter).
bool CheckCSRF(http::Request& r);

std::optional<SessionUser> requireLogin(http::Response& w, const http::Request& r);
std::optional<SessionUser> requireAdmin(http::Response& w, const http::Request& r);
std::optional<SessionUser> requireAdminJSON(http::Response& w, http::Request& r);

// The client address: the peer, or from a trusted proxy (server.trusted_proxies, default
// loopback) the right-most X-Forwarded-For item that is not a trusted proxy (the left-most when
// all are), else X-Real-IP. Forwarded items that are not IP addresses are passed over.
std::string clientIP(const http::Request& r);
// Whether the connection's peer is one of server.trusted_proxies: only then do forwarded
// headers (X-Forwarded-For, X-Real-IP, X-Forwarded-Proto) count.
bool from_trusted_proxy(const http::Request& r);
// Whether a connection's peer address is one of server.trusted_proxies (default loopback).
bool is_trusted_proxy(const util::IPAddr& peer);
std::string safeRedirect(std::string_view target);

void writeAudit(int64_t admin_id, int64_t user_id, const std::string& action, const std::string& target_type,
                int64_t target_id, const std::string& client_address, const std::string& detail);

}  // namespace zb::core
