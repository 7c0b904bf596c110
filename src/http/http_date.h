#pragma once
// Dates in HTTP headers ("Mon, 02 Jan 2006 15:04:05 GMT").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb::http {

// IMF-fixdate in UTC, the form every header this server writes uses.
std::string http_date(int64_t unix_seconds);
// Parses the three forms clients send: IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT")
// and asctime ("Sun Nov  6 08:49:37 1994"). Nothing when the text is none of them.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace zb::http
