/*
 * Registers the language-pack asset route and wraps the router in middleware, SecurityHeaders
 * outermost and localeMiddleware innermost.
 */
#include "core/routes.h"

#include "core/locale.h"
#include "core/middleware.h"
#include "core/static_files.h"

namespace zb::core {

void RegisterRoutes(http::Router& r) {
  // Foundation
  r.handle("GET /language/", ServeLanguagePackAsset, {.run_on_io_thread = true});
}

http::Handler BuildHandlerChain(http::Handler router) {
  return SecurityHeaders(BlockSensitivePaths(localeMiddleware(std::move(router))));
}

}  // namespace zb::core
