#pragma once
// Reading a request from bytes: Beast's parser filling a Request straight from its callbacks,
// charging the body to its share of the memory budget, and the rules a header must pass before its body
// is read. The server's connections drive these; nothing here does I/O.
#include <algorithm>
#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string_view>

#include "http/memory_budget.h"
#include "http/request.h"

namespace zb::http {

// Fills a Request straight from Beast's parser callbacks.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& r, Reservation& body_share) : r_(r), share_(body_share) {}

  // The bytes about to be parsed (folded field values are told apart by where they lie).
  void set_input(const char* begin, const char* end) {
    in_begin_ = begin;
    in_end_ = end;
  }
  void set_body_limit(size_t limit) { limit_ = limit; }
  void discard_body() { discard_ = true; }
  bool over_budget() const { return over_budget_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, boost::system::error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    r_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (folded(name, value)) {
      ec = boost::beast::http::error::bad_value;  // obsolete line folding is refused, never joined
      return;
    }
    // Trailer fields change nothing of the request: routing, ranges, conditions, cookies and
    // forwarded addresses read the header only.
    if (header_done_) return;
    r_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override { header_done_ = true; }
  // A declared length fits the route's limit and is charged to the memory budget already; the
  // body's memory still grows with what arrives, so that a body trickled slowly holds little
  // more than it has sent.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    if (!length || discard_) return;
    declared_ = static_cast<size_t>(std::min<uint64_t>(*length, limit_));
    r_.body.reserve(std::min(declared_, kBudgetStep));
  }
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  // A value that Beast joined from several lines lies outside the input, or after a line end.
  bool folded(boost::beast::string_view name, boost::beast::string_view value) const {
    if (value.data() < in_begin_ || value.data() > in_end_) return true;
    for (const char* p = name.data() + name.size(); p < value.data(); ++p)
      if (*p == '\n') return true;
    return false;
  }

  // The body grows by doubling, up to its declared length or else (a chunked one) the limit; the
  // budget is charged with what is allocated (a declared body with its whole length, from its
  // header on), not only what is used.
  size_t take(boost::beast::string_view body, boost::system::error_code& ec) {
    if (discard_) return body.size();
    size_t want = r_.body.size() + body.size();
    if (want > r_.body.capacity()) {
      const size_t top = declared_ ? declared_ : limit_;
      size_t cap = std::max(want, std::min(top, std::max(kBudgetStep, r_.body.capacity() * 2)));
      if (!share_.grow_to(cap)) {
        over_budget_ = true;
        ec = boost::beast::http::error::body_limit;
        return 0;
      }
      r_.body.reserve(cap);
    }
    r_.body.append(body.data(), body.size());
    return body.size();
  }

  Request& r_;
  Reservation& share_;
  const char* in_begin_ = nullptr;
  const char* in_end_ = nullptr;
  size_t limit_ = 0;
  size_t declared_ = 0;  // the body's declared length (0: none declared)
  bool header_done_ = false, discard_ = false, over_budget_ = false;
};

// Splits the request target into raw_path, raw_query, path and query (and host, for an
// absolute target). False for a target that is answered 400; "OPTIONS *" sets *asterisk.
bool parse_request_target(Request& req, bool& asterisk);

// What the header rules decided: status 0 when the header may be served, else the status and
// message of the refusal. Duplicate Host headers, a missing one in HTTP/1.1 and any framing but
// one plain "chunked" are refused; the Host is copied into req.host; repeated If-None-Match and
// If-Match fields are joined.
struct HeaderVerdict {
  int status = 0;
  std::string_view message;
  bool close_asked = false;  // "Connection: close"
};
HeaderVerdict check_request_header(Request& req);

}  // namespace zb::http
