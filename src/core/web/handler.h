#pragma once
// The handler adapter. A handler that can fail returns Result<void>; the adapter answers its
// failure in one place, so no handler writes its own error reply for an internal failure:
//
//   r.handle("GET /api/sites", api_handler(HandleSitesList));   // JSON error envelope
//   r.handle("GET /user/sites", page_handler(HandleSitesPage)); // plain-text error page
//
// A failure is logged as "[handler] <METHOD> <path>: <error>" and answered with status 500:
// for an API the JSON error envelope {"success":false,"error_code":500,"message":<error>}, for
// a page the plain-text reply "<error>". The error's text is what the client sees, so a handler
// words it for the client (`fail("captcha generate failed")`, `fail(T("oauth.err_failed"))`) and
// keeps server detail in the log by wrapping. Replies that are part of the feature (400 for a
// bad form, 403, 404, a redirect) are written by the handler, which then returns success.
#include <functional>

#include "http/router.h"
#include "util/error.h"

namespace zb::core {

using FallibleHandler = std::function<Result<void>(http::Request&, http::Response&)>;

enum class FailureReply {
  Json,  // the JSON error envelope
  Page,  // the plain-text error page
};

// The failure reply alone (no log line): status 500 and the error's text in the given form;
// whatever body or file the handler had put in place is replaced.
void write_failure(http::Response& w, FailureReply kind, const Error& e);

http::Handler adapt_handler(FallibleHandler h, FailureReply kind);
inline http::Handler api_handler(FallibleHandler h) {
  return adapt_handler(std::move(h), FailureReply::Json);
}
inline http::Handler page_handler(FallibleHandler h) {
  return adapt_handler(std::move(h), FailureReply::Page);
}

}  // namespace zb::core
