#pragma once
// The handler adapter. A handler that can fail returns Result<void>; the adapter answers its
// failure in one place, so no handler writes its own error reply:
//
//   r.handle("GET /api/user/dashboard", api_handler(HandleAPIDashboardData));  // JSON error envelope
//   r.handle("GET /zembrite/{file}", page_handler(HandleSDKJS));               // plain-text reply
//
// A failure made with fail_status (`fail_status(404, "not found")`) is one of the feature's own
// replies: it is answered with that status and message, and not logged. Any other failure is
// internal: it is logged as "[handler] <METHOD> <path>: <error>" and answered with status 500.
// For an API the reply is the JSON error envelope {"success":false,"error_code":<status>,
// "message":<message>}, for a page the plain-text reply "<message>". The error's text is what
// the client sees, so a handler words it for the client (`fail("captcha generate failed")`,
// `fail(T("oauth.err_failed"))`). Replies that are not errors (a redirect, a form shown again
// with its message) are written by the handler, which then returns success.
#include <functional>

#include "http/router.h"
#include "util/error.h"

namespace zb::core {

using FallibleHandler = std::function<Result<void>(http::Request&, http::Response&)>;

enum class FailureReply {
  Json,  // the JSON error envelope
  Page,  // the plain-text error page
};

// The failure reply alone (no log line): the error's status (500 when it has none) and text in
// the given form; whatever body or file the handler had put in place is replaced.
void write_failure(http::Response& w, FailureReply kind, const Error& e);

http::Handler adapt_handler(FallibleHandler h, FailureReply kind);
inline http::Handler api_handler(FallibleHandler h) {
  return adapt_handler(std::move(h), FailureReply::Json);
}
inline http::Handler page_handler(FallibleHandler h) {
  return adapt_handler(std::move(h), FailureReply::Page);
}

}  // namespace zb::core
