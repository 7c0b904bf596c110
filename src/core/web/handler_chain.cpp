/*
 * Wraps the router so the security headers are set first, even on the 404s and redirects of the
 * inner layers.
 */
#include "core/web/handler_chain.h"

#include "core/locale.h"
#include "core/web/install_gate.h"
#include "core/web/middleware.h"

namespace zb::core {

http::Handler build_handler_chain(http::Handler router) {
  return SecurityHeaders(BlockSensitivePaths(InstallCheckMiddleware(localeMiddleware(std::move(router)))));
}

}  // namespace zb::core
