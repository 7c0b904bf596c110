#pragma once
// The replies of the upload routes to a body over their limit (the server sends them before
// any byte of the body is read; see http::RouteOptions::too_large).
#include "http/router.h"

namespace zb::pub {

void logo_upload_too_large(const http::Request& r, http::Response& w);
void favicon_upload_too_large(const http::Request& r, http::Response& w);

}  // namespace zb::pub
