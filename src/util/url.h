#pragma once
// URL parsing and query/form encoding.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zb::util {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string opaque;    // "mailto:x@y" keeps "x@y" here
  std::string user;      // decoded user name
  std::string password;  // decoded password
  bool has_user = false;
  bool has_password = false;
  std::string host;       // host with port as written, IPv6 in brackets ("[::1]:80")
  std::string path;       // decoded path
  std::string raw_path;   // path as written (escaped), empty when it equals the escaped path
  std::string raw_query;  // without "?"
  bool force_query = false;
  std::string fragment;  // decoded

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // port text or ""
  std::string escaped_path() const;
  std::string request_uri() const;  // escaped path plus "?" query
  bool is_abs() const { return !scheme.empty(); }
  std::string str() const;  // the URL written back
};

Result<Url> url_parse(std::string_view raw);
// A request target ("/path?query" or an absolute URL or "*").
Result<Url> url_parse_request_uri(std::string_view raw);

// A bare host as a browser's address holds it: a name of dot-separated labels of letters,
// digits, "-" and "_" (each 1 to 63 bytes, at most 253 in all), or an IP address (IPv6 without
// brackets).
bool is_host_name(std::string_view host);

// Query escaping: space as "+", letters, digits and "-_.~" kept, everything else %XX.
std::string query_escape(std::string_view s);
// Path-segment escaping: space as "%20".
std::string path_escape(std::string_view s);
// Escapes a decoded path for use in a URL ("/" kept).
std::string escape_path(std::string_view s);
Result<std::string> query_unescape(std::string_view s);  // "+" is a space
Result<std::string> path_unescape(std::string_view s);   // "+" stays

// Decoded query or form values: keys in ascending order, values in the order seen.
class Values {
 public:
  const std::string& get(std::string_view key) const;  // first value or ""
  const std::vector<std::string>* all(std::string_view key) const;
  bool has(std::string_view key) const;
  void add(std::string key, std::string value);
  void set(std::string key, std::string value);
  void del(std::string_view key);
  bool empty() const { return m_.empty(); }
  std::string encode() const;  // keys ascending, key=value joined by "&", both query-escaped
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2". Pairs that do not decode, or that contain ";", are skipped; the result
// keeps every good pair. The optional error is the first problem met.
Values parse_query(std::string_view raw, std::string* first_error = nullptr);

}  // namespace zb::util
