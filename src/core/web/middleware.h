#pragma once
// The outer layers of the handler chain.
#include <string_view>

#include "http/router.h"

namespace zb::core {

// Routes no person reads: the collection endpoint and the tracking script's (/collect, /sdk/...,
// /zembrite/...). Every visitor of every tracked site reaches them, so their answers set no cookie
// and carry only the headers a script's fetch uses.
bool is_machine_path(std::string_view path);
// Fixed security headers on every reply (HSTS only over HTTPS). The answers of machine paths
// carry only X-Content-Type-Options: the page policies (framing, CSP, referrer, permissions)
// govern documents, and no script reads them off a script or a /collect answer.
http::Handler SecurityHeaders(http::Handler next);
// The same headers on one reply (the server's own replies get them through this).
void set_security_headers(const http::Request& r, http::Response& w);
// 404 for internal paths (data, cache, language packs, docs, migrations) before routing.
http::Handler BlockSensitivePaths(http::Handler next);
// Whether the request came over TLS or through a trusted proxy (from_trusted_proxy) whose
// X-Forwarded-Proto says https (any letter case; trimmed when trim_header). The header of any
// other peer is ignored: it would turn on Secure cookies and HSTS for plain HTTP.
bool request_is_https(const http::Request& r, bool trim_header);

}  // namespace zb::core
