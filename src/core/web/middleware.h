#pragma once
// The outer layers of the handler chain.
#include "http/router.h"

namespace zb::core {

// Fixed security headers on every reply (HSTS only over HTTPS).
http::Handler SecurityHeaders(http::Handler next);
// 404 for internal paths (data, cache, language packs, docs, migrations) before routing.
http::Handler BlockSensitivePaths(http::Handler next);
// Whether the request came over TLS or through a proxy that says so.
bool requestIsHTTPS(const http::Request& r, bool trim_header);

}  // namespace zb::core
