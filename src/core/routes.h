#pragma once
// The route table of every feature, in one readable list.
#include "http/router.h"

namespace zb::core {

void RegisterRoutes(http::Router& router);
// The chain around the router, outermost first: security headers, blocked paths, install gate,
// locale.
http::Handler BuildHandlerChain(http::Handler router);

}  // namespace zb::core
