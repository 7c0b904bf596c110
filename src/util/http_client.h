#pragma once
// Outbound HTTP over libcurl, for addresses the configuration names (an identity provider's
// endpoints). One client object may serve many threads at once: every request uses a transfer
// of its own.
//
// Behaviour:
// - Only http and https, for the first address and for every redirect. TLS is always verified.
// - Redirects (301, 302, 303, 307, 308) are followed by the client itself, at most
//   max_redirects of them, and each one only after the redirect check agreed; the default check
//   keeps the request within the origin (scheme, host, port) of the first address, so headers
//   and a body meant for that origin never reach another. 301, 302 and 303 continue as GET
//   without the body; 307 and 308 repeat the method and the body.
// - One deadline for the whole request, redirects included (connection, headers and body).
// - At most max_body bytes of an answer are kept; the transfer stops there and the reply says
//   it was cut.
// - No proxy from the environment; no Expect: 100-continue; no compressed answers.
// - Header names and values holding CR, LF or NUL are refused before anything is sent.
// - Errors name the method, the scheme, host and path of the address (never its query) and the
//   cause.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/url.h"

namespace zb::util {

struct HttpClientOptions {
  std::chrono::milliseconds timeout{20000};  // one whole request, redirects included
  size_t max_body = 1048576;                 // answer bytes kept
  int max_redirects = 10;
  std::string user_agent;  // sent when not empty
};

struct OutboundRequest {
  std::string method = "GET";  // GET, POST or HEAD
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
};

struct OutboundReply {
  long status = 0;
  std::string body;
  bool truncated = false;  // the answer went on past max_body
  std::string url;         // the address that answered (after redirects)
};

// Whether a redirect from the first address of a request to the next one may be followed.
using RedirectCheck = std::function<Result<void>(const Url& first, const Url& next)>;

// The default check: the next address has the first one's scheme, host and port (a missing port
// is the scheme's default).
Result<void> same_origin_redirect(const Url& first, const Url& next);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // The final answer of any status; an error for a refused address or redirect, a transport
  // failure or the deadline.
  Result<OutboundReply> send(const OutboundRequest& request,
                             const RedirectCheck& check = same_origin_redirect) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// The scheme, host and path of an address, for messages (no user, query or fragment).
std::string url_for_message(const Url& u);

}  // namespace zb::util
