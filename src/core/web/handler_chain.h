#pragma once
#include "http/router.h"

namespace zb::core {

// The chain around the router, outermost first: security headers, blocked paths, install gate,
// locale.
http::Handler build_handler_chain(http::Handler router);

}  // namespace zb::core
