#pragma once
// The event pipeline's routes.
#include "http/router.h"

namespace zb::pipeline {

void RegisterPipelineRoutes(http::Router& r);

}  // namespace zb::pipeline
