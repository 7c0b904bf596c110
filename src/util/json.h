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

// Outside JSON (request bodies, stored event properties, files, provider answers) is nested at
// most this many objects and arrays deep. Deeper text is refused before any value is built, so
// that no walk of a parsed value (copies, the writer, converters) can run out of stack.
inline constexpr int kJsonMaxDepth = 64;
// The error code of a text refused for its depth (its message says "nested deeper than N").
inline constexpr int kJsonTooDeep = -2001;

// Whether the text opens more than max_depth objects and arrays inside each other (brackets in
// strings do not count). One pass over the bytes, nothing is built.
bool json_nesting_exceeds(std::string_view text, int max_depth);
// Error text as the parser reports it, or the depth refusal with code kJsonTooDeep.
Result<Json> json_parse(std::string_view text, int max_depth = kJsonMaxDepth);
// Member lookup that ignores ASCII letter case; an exact match is preferred.
const Json* json_find_ci(const Json& object, std::string_view key);

template <class V>
Json json_from_map(const std::map<std::string, V>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace zb::util
