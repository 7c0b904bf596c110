/*
 * Registers the event pipeline's routes: the tracking-script files under two prefixes, both served
 * by HandleSDKJS, and the collection endpoint.
 */
#include "pipeline/routes.h"

#include "core/web/handler.h"
#include "pipeline/handlers.h"
#include "pipeline/intake/collect.h"

namespace zb::pipeline {

void RegisterSDKRoutes(http::Router& r) {
  r.handle("GET /zembrite/{file}", core::page_handler(HandleSDKJS));
  r.handle("GET /sdk/{file}", core::page_handler(HandleSDKJS));
}

void RegisterPipelineRoutes(http::Router& r) {
  RegisterSDKRoutes(r);
  // POST and OPTIONS on /collect share this body limit; GET /collect is registered without it.
  const http::RouteOptions collect{.body_limit = collect_route_body_limit()};
  r.handle("GET /collect", HandleCollectInfo);
  r.handle("POST /collect", HandleCollect, collect);
  r.handle("OPTIONS /collect", HandleCollect, collect);
}

}  // namespace zb::pipeline
