#pragma once
// Cookies: the Set-Cookie value of a cookie and the pairs of a request's Cookie headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zb::http {

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name, value, path, domain;
  std::optional<int64_t> max_age;       // written literally when set; negative is written as Max-Age=0
  std::optional<int64_t> expires_unix;  // Expires attribute when set (dates before 1601 are dropped)
  bool http_only = false, secure = false;
  SameSite same_site = SameSite::Default;  // Default writes no SameSite attribute

  // The Set-Cookie value; "" when the name is not a valid token. Bytes that a cookie value or
  // path cannot hold are dropped; a value with a space or comma is quoted; an invalid domain is
  // left out.
  std::string to_header() const;
};

// Appends the name/value pairs of one Cookie header line ("a=1; b=\"2\""). Pairs with an invalid
// name or value are skipped; surrounding double quotes are removed from values.
void parse_cookie_header(std::string_view line, std::vector<std::pair<std::string, std::string>>& out);

bool is_token(std::string_view s);  // a non-empty HTTP token

}  // namespace zb::http
