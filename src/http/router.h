#pragma once
// Request routing by method and path pattern.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace zb::http {

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

struct RouteOptions {
  // Most body bytes the route reads: 0 = the server's default for routes that take a body
  // (ServerOptions::default_body_bytes, 1 MiB); routes that need more (uploads) ask for it here.
  // Never more than the server-wide cap.
  size_t body_limit = 0;
  bool run_on_io_thread = false;  // cheap non-blocking handlers (static files) skip the worker pool
  // The route takes no body: a body up to ServerOptions::unused_body_bytes is read and dropped,
  // a larger one gets 413 unread. GET and HEAD routes never take one.
  bool no_body = false;
  // The reply to a request whose body is larger than body_limit (declared by Content-Length,
  // or a chunked body reaching it), instead of the server's 413 "http: request body too large".
  // It sees the request's method, target and headers but no body, runs on the I/O thread (keep
  // it cheap: no database, no blocking), and the connection closes after its reply.
  void (*too_large)(const Request& r, Response& w) = nullptr;
};

// Patterns are "[METHOD ]PATH". PATH segments are literals, "{name}" (one non-empty segment,
// percent-decoded into r.path_value(name)), or a final "{$}" (the path ends with that slash); a
// PATH ending in "/" matches its whole subtree. A pattern without a method answers every method;
// GET also answers HEAD.
//
// Precedence: segments are compared from the left; at the first difference a literal beats a
// wildcard and both beat a subtree's rest, so "/user/dashboard" beats "/user/" and "/install"
// beats "/{stem}". Between patterns of the same path, one naming the method beats GET-for-HEAD,
// which beats a pattern without a method.
//
// serve(): a path with "." or ".." segments or "//" gets 301 to the cleaned path (query kept);
// "/tree" where only the subtree "/tree/" matches gets 301 to "/tree/"; a path that only other
// methods' patterns match gets 405 with "Allow" naming them (sorted; GET brings HEAD); no match
// gets the plain-text 404 "404 page not found". Segments are split on the escaped path so that
// "%2F" inside a segment does not split it, and compared decoded.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Throws std::invalid_argument for a malformed pattern or one registered twice.
  void handle(std::string_view pattern, Handler h, RouteOptions opt = {});
  void serve(Request& r, Response& w) const;
  // The options of the route a request would reach, from its method and escaped path (without
  // query). A request that no route answers (404, 405, a redirect) takes no body.
  RouteOptions options_for(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  struct Route;
  std::unique_ptr<Node> root_;
};

}  // namespace zb::http
