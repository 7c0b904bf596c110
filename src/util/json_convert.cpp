/*
 * Turns decoded JSON values into plain text, for callers that read outside answers loosely; both
 * functions fall back on json_encode's text with the double quotes at its ends stripped.
 */
#include "util/json_convert.h"

#include "util/crypto.h"
#include "util/strings.h"

namespace zb::util {

namespace {
// Removes every double quote at either end, not just one pair, so "\"\"a\"" gives a.
std::string stripQuotes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}
}  // namespace

std::string jsonNumberString(const Json& v) {
  if (v.is_null() || v.is_discarded()) return "";
  return stripQuotes(util::json_encode(v));
}

std::string toString(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      return util::base64_encode(std::string(b.begin(), b.end()));
    }
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return util::json_number(v.get<double>());
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    default:
      // Booleans, objects and arrays reach this case.
      return util::trim(stripQuotes(util::json_encode(v)));
  }
}

}  // namespace zb::util
