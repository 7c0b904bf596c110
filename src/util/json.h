#pragma once
// One JSON writer for replies and files. Objects are written in the order their members were
// inserted (records keep field order; code that writes a map inserts its keys in ascending
// order, e.g. from a std::map). Inside strings "<", ">", "&", U+2028 and U+2029 are written as
// \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 becomes U+FFFD. Numbers are the shortest
// text that reads back the same, integral values without ".0", exponent form below 1e-6 and
// from 1e21.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb {
using Json = nlohmann::ordered_json;
}

namespace zb::util {

std::string json_encode(const Json& v);
// Indented form used for settings files (indent spaces per level, no trailing newline).
std::string json_encode_indent(const Json& v, int indent = 2);
void json_append(std::string& out, const Json& v);
void json_append_string(std::string& out, std::string_view s);  // with quotes
std::string json_quote(std::string_view s);
std::string json_number(double d);

Result<Json> json_parse(std::string_view text);  // error text as the parser reports it
// Member lookup that ignores ASCII letter case; an exact match is preferred.
const Json* json_find_ci(const Json& object, std::string_view key);

template <class V>
Json json_from_map(const std::map<std::string, V>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace zb::util
