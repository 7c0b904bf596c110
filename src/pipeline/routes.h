#pragma once
// The event pipeline's routes: the collection endpoint and the tracking-script delivery.
#include "http/router.h"

namespace zb::pipeline {

// Both wings.
void RegisterPipelineRoutes(http::Router& r);
// GET /zembrite/{file} and GET /sdk/{file} alone (pipeline/tracker/sdk.h).
void RegisterSDKRoutes(http::Router& r);

}  // namespace zb::pipeline
