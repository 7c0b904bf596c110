#include "core/web/handler.h"

#include "core/web/reply.h"
#include "util/log.h"

namespace zb::core {

void write_failure(http::Response& w, FailureReply kind, const Error& e) {
  if (kind == FailureReply::Json) return WriteError(w, 500, 500, e.message);
  write_plain_text(w, 500, e.message);
}

http::Handler adapt_handler(FallibleHandler h, FailureReply kind) {
  return [h = std::move(h), kind](http::Request& r, http::Response& w) {
    auto done = h(r, w);
    if (done) return;
    util::logf("[handler] %s %s: %v", r.method, r.path, done.error().message);
    write_failure(w, kind, done.error());
  };
}

}  // namespace zb::core
