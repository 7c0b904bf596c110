/*
 * Writes Json values as compact or indented text, refuses over-deep text before parsing, and looks
 * up object members ignoring case. The private append_value picks a writer by the value's type,
 * and append_object and append_array call back into it with depth one higher. depth times indent
 * gives each line's leading spaces, and indent 0 writes no newlines or padding at all. Strings go
 * through json_append_string and floats through json_number, which are also public. json_parse
 * runs the one-pass json_nesting_exceeds scan first, so text that is nested too deep never reaches
 * the library's parser.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>

#include "util/strings.h"
#include "util/utf8.h"

namespace zb::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  out.append("\\u");
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

void append_value(std::string& out, const Json& v, int indent, int depth);

// For example, indent 2 at depth 3 gives a newline and six spaces.
void newline_indent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// Members come in the object's iteration order, which for ordered_json is insertion order. When
// indenting, the closing brace goes on its own line at the parent's depth; an empty object stays
// "{}" with no newline.
void append_object(std::string& out, const Json& v, int indent, int depth) {
  if (v.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    if (indent > 0) newline_indent(out, indent, depth + 1);
    json_append_string(out, it.key());
    out.push_back(':');
    if (indent > 0) out.push_back(' ');
    append_value(out, it.value(), indent, depth + 1);
  }
  if (indent > 0) newline_indent(out, indent, depth);
  out.push_back('}');
}

void append_array(std::string& out, const Json& v, int indent, int depth) {
  if (v.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) out.push_back(',');
    first = false;
    if (indent > 0) newline_indent(out, indent, depth + 1);
    append_value(out, e, indent, depth + 1);
  }
  if (indent > 0) newline_indent(out, indent, depth);
  out.push_back(']');
}

// Every case returns; a discarded value is written as null, the same as null itself.
void append_value(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<uint64_t>()));
      return;
    case Json::value_t::number_float:
      out.append(json_number(v.get<double>()));
      return;
    case Json::value_t::string:
      json_append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      // Bytes are written as a list of numbers, as the library does.
      Json arr = Json::array();
      // The cast to int makes each byte a number from 0 to 255 rather than a character.
      for (auto b : v.get_binary()) arr.push_back(static_cast<int>(b));
      append_array(out, arr, indent, depth);
      return;
    }
    case Json::value_t::object:
      append_object(out, v, indent, depth);
      return;
    case Json::value_t::array:
      append_array(out, v, indent, depth);
      return;
  }
}

}  // namespace

// Non-finite values have no JSON form and become null, and both zeros become "0". Other values use
// to_chars' shortest round-trip form, scientific below 1e-6 or from 1e21 and fixed otherwise, so
// 1.0 gives "1" and 0.5 gives "0.5".
std::string json_number(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return "0";
  char buf[64];
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", "1e+21" stays.
    size_t e = s.find('e');
    // Drops the leading zero of a two-digit exponent. For "1e-07", e is 1, s[3] is '0' and size
    // minus e is 4, so it becomes "1e-7". "1e+21" keeps its digits because s[3] is '2'.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e > 3) s.erase(e + 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Bytes below 0x80 are handled one at a time. Longer sequences are decoded with utf8_next, which
// moves i past the character.
void json_append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          append_u_escape(out, b);
          break;
        default:
          if (b < 0x20)
            append_u_escape(out, b);
          else
            out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = utf8_next(s, i);
    if (c == kReplacementChar && i - start == 1) {
      out.append("\\ufffd");
    } else if (c == 0x2028 || c == 0x2029) {
      append_u_escape(out, c);
    } else {
      // Valid multi-byte characters are copied byte for byte, not escaped.
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  json_append_string(out, s);
  return out;
}

void json_append(std::string& out, const Json& v) {
  append_value(out, v, 0, 0);
}

std::string json_encode(const Json& v) {
  std::string out;
  append_value(out, v, 0, 0);
  return out;
}

std::string json_encode_indent(const Json& v, int indent) {
  std::string out;
  append_value(out, v, indent, 0);
  return out;
}

// Quotes and backslashes are tracked so that brackets inside string literals do not count. A
// closer with no opener leaves depth at 0. Exactly max_depth levels pass: with 2, "[[1]]" passes
// and "[[[1]]]" returns true at its third '['. Whether the text is valid JSON is left to the
// parser.
bool json_nesting_exceeds(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return false;
}

Result<Json> json_parse(std::string_view text, int max_depth) {
  // The parser itself would build the deep value; the walks over it would then recurse.
  if (json_nesting_exceeds(text, max_depth))
    return fail("nested deeper than " + std::to_string(max_depth) + " levels", kJsonTooDeep);
  try {
    // Json::parse throws on malformed text; its message becomes the failure, with no specific
    // error code.
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

// Tries one exact lookup first, then returns the first member in order whose key iequals the given
// key. A value that is not an object gives nullptr.
const Json* json_find_ci(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (iequals(it.key(), key)) return &it.value();
  return nullptr;
}

}  // namespace zb::util
