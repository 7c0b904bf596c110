// Bytes arriving on a connection, read the way the server reads them: Beast's parser filling a
// Request in pieces of varying size, then the target and header rules, the body under its limit,
// and whatever a handler reads from the request (cookies, forms, uploaded files). Pipelined
// requests follow each other in one input.
#include <algorithm>
#include <limits>
#include <string>

#include "fuzz_check.h"
#include "http/request_parser.h"

using namespace zb;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kHeaderLimit = 8 << 10;

// Reads one request from the front of in; false when the connection would close after it.
bool one_request(std::string_view& in, size_t step, size_t body_limit) {
  http::Request req;
  http::MemoryBudget budget(1 << 20);
  http::Reservation share(budget);
  http::RequestParser parser(req, share);
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // One empty line before a request line is ignored.
  if (in.starts_with("\r\n")) in.remove_prefix(2);

  bool header_checked = false, asterisk = false;
  size_t offered = std::min(step, in.size());
  while (true) {
    boost::system::error_code ec;
    parser.set_input(in.data(), in.data() + offered);
    size_t n = parser.put(boost::asio::const_buffer(in.data(), offered), ec);
    fuzz::check(n <= offered, "the parser took more than it was given");
    in.remove_prefix(n);
    offered -= n;
    if (ec == bhttp::error::need_more) {
      if (offered == in.size()) return false;  // the input ended inside the request
      offered = std::min(in.size(), offered + step);
      continue;
    }
    if (ec) return false;
    if (!header_checked && parser.is_header_done()) {
      header_checked = true;
      if (!http::parse_request_target(req, asterisk)) return false;
      http::HeaderVerdict verdict = http::check_request_header(req);
      if (verdict.status) {
        fuzz::check(verdict.status >= 400 && !verdict.message.empty(), "a refusal without status or text");
        return false;
      }
      fuzz::check(!req.path.empty() || req.raw_path.empty(), "a path lost in decoding");
      auto length = parser.content_length();
      if (length && *length > body_limit) return false;
      parser.body_limit(body_limit);
      parser.set_body_limit(body_limit);
      if (length && !share.grow_to(static_cast<size_t>(*length))) return false;
      parser.eager(true);
    }
    if (parser.is_done()) break;
    if (offered == 0) {
      if (in.empty()) return false;
      offered = std::min(in.size(), step);
    }
  }
  fuzz::check(header_checked, "a request done before its header");
  fuzz::check(req.body.size() <= body_limit, "a body past its limit");
  if (auto length = parser.content_length(); length && !parser.chunked())
    fuzz::check(req.body.size() == *length, "a body that is not its declared length");

  // What handlers read.
  (void)req.request_uri();
  (void)req.cookie("zb_session");
  (void)req.cookies();
  if (auto form = req.parse_form(); !form)
    fuzz::check(!form.error().message.empty(), "a form error without text");
  (void)req.form_value("name");
  for (const auto& f : req.files()) fuzz::check(!f.field.empty(), "a file without its field");
  return parser.keep_alive();
}

}  // namespace

ZB_FUZZ_ENTRY {
  if (size < 2) return 0;
  // The first byte picks the size of the reads, the second the route's body limit.
  size_t step = 1 + data[0] % 64;
  if (data[0] >= 192) step = size;  // everything in one read
  size_t body_limit = size_t{1} << (4 + data[1] % 16);
  std::string_view in = fuzz::as_text(data + 2, size - 2);
  for (int requests = 0; requests < 8 && !in.empty(); ++requests)
    if (!one_request(in, step, body_limit)) break;
  return 0;
}
