/*
 * Turns a handler that returns Result<void> into a plain http::Handler that writes the failure
 * reply itself.
 */
#include "core/web/handler.h"

#include "core/web/reply.h"
#include "util/log.h"

namespace zb::core {

void write_failure(http::Response& w, FailureReply kind, const Error& e) {
  const int status = e.status > 0 ? e.status : 500;
  if (kind == FailureReply::Json) return WriteError(w, status, status, e.message);
  write_plain_text(w, status, e.message);
}

http::Handler adapt_handler(FallibleHandler h, FailureReply kind) {
  return [h = std::move(h), kind](http::Request& r, http::Response& w) {
    auto done = h(r, w);
    if (done) return;
    // A failure that carries a status was built for the client on purpose, so only one without a
    // status is logged as internal.
    if (done.error().status == 0)
      util::warnf("[handler]", "%s %s: %v", r.method, r.path, done.error().message);
    write_failure(w, kind, done.error());
  };
}

}  // namespace zb::core
