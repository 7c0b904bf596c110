#include "pipeline/routes.h"

#include "pipeline/collect.h"

namespace zb::pipeline {

void RegisterPipelineRoutes(http::Router& r) {
  const http::RouteOptions collect{.body_limit = collect_route_body_limit()};
  r.handle("GET /collect", HandleCollectInfo);
  r.handle("POST /collect", HandleCollect, collect);
  r.handle("OPTIONS /collect", HandleCollect, collect);
}

}  // namespace zb::pipeline
