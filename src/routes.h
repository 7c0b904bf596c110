#pragma once
#include "http/router.h"

namespace zb {

// Every route of the program except the static ones, in one list.
void RegisterRoutes(http::Router& r);

}  // namespace zb
