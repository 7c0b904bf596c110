#pragma once
// The handlers of the event pipeline, registered in pipeline/routes.cpp. What they answer is
// written beside their wings: /collect in intake/collect.h, the tracking script and the loader in
// tracker/sdk.h.
#include "http/router.h"
#include "util/error.h"

namespace zb::pipeline {

// POST and OPTIONS /collect.
void HandleCollect(http::Request& r, http::Response& w);
// GET /collect.
void HandleCollectInfo(http::Request& r, http::Response& w);
// GET /zembrite/{file} and GET /sdk/{file} (through core::page_handler).
Result<void> HandleSDKJS(http::Request& r, http::Response& w);

}  // namespace zb::pipeline
