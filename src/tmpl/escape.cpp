#include "tmpl/escape.h"

#include <algorithm>
#include <charconv>

#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/utf8.h"

namespace zb::tmpl::detail {

namespace {

constexpr std::string_view kFilteredUrl = "#ZgotmplZ";
constexpr std::string_view kFilteredCss = "ZgotmplZ";
constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void append_u4(std::string& out, uint32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

// The non-ASCII character at in[i] inside JavaScript text: line and paragraph separators end
// lines there, invalid bytes become U+FFFD.
void append_js_non_ascii(std::string_view in, size_t& i, std::string& out) {
  size_t start = i;
  char32_t c = util::utf8_next(in, i);
  if (c == util::kReplacementChar && i - start == 1) {
    out += "\\ufffd";
  } else if (c == 0x2028 || c == 0x2029) {
    append_u4(out, c);
  } else {
    out.append(in.substr(start, i - start));
  }
}

bool is_js_ident_char(char c) {
  return is_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

void apply(Esc step, std::string_view in, std::string& out) {
  switch (step) {
    case Esc::Html:
    case Esc::Text:
      html_escape(in, out);
      return;
    case Esc::UrlFilter:
      url_filter(in, out);
      return;
    case Esc::UrlNormalize:
      url_normalize(in, out);
      return;
    case Esc::UrlNormalizeEntry:
      url_normalize(in, out, true);
      return;
    case Esc::UrlQuery:
      out += util::query_escape(in);
      return;
    case Esc::ResourceUrl:
      out += kFilteredUrl;  // text is no trusted address
      return;
    case Esc::JsValue:
      js_value(Value(in), out.empty() ? '\0' : out.back(), out);
      return;
    case Esc::JsAddresses:
      js_address_value(Value(in), out.empty() ? '\0' : out.back(), out);
      return;
    case Esc::JsString:
      js_string_escape(in, out, false);
      return;
    case Esc::JsTmplString:
      js_string_escape(in, out, true);
      return;
    case Esc::JsRegexp:
      js_regexp_escape(in, out);
      return;
    case Esc::CssValue:
      css_value_filter(in, out);
      return;
    case Esc::CssString:
      css_string_escape(in, out);
      return;
    case Esc::Elide:
      return;
  }
}

}  // namespace

void url_filter(std::string_view in, std::string& out) {
  // Anything before the first ":" that holds no "/" may be read as a scheme, also when it holds
  // "?", "#" or character references: only the three known schemes pass.
  size_t colon = in.find(':');
  if (colon != std::string_view::npos && in.substr(0, colon).find('/') == std::string_view::npos) {
    std::string scheme = util::to_lower(in.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
      out += kFilteredUrl;
      return;
    }
  }
  out.append(in);
}

void url_normalize(std::string_view in, std::string& out, bool list_entry) {
  static constexpr std::string_view kKeep = "-._~:/?#[]@!$&*+,;=";
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool keep = kKeep.find(static_cast<char>(c)) != std::string_view::npos && !(list_entry && c == ';');
    if (is_alnum(c) || keep || (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2]))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xF];
    }
  }
}

void js_string_escape(std::string_view in, std::string& out, bool template_literal) {
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '/':
          out += "\\/";
          continue;
        case '"':
        case '\'':
        case '`':
        case '<':
        case '>':
        case '&':
          append_u4(out, b);
          continue;
        case '$':
        case '{':
        case '}':
          if (template_literal) {
            append_u4(out, b);
            continue;
          }
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            append_u4(out, b);
            continue;
          }
      }
      out += static_cast<char>(b);
      continue;
    }
    append_js_non_ascii(in, i, out);
  }
}

void js_regexp_escape(std::string_view in, std::string& out) {
  if (in.empty()) {
    out += "(?:)";  // "//" would start a comment
    return;
  }
  // Syntax characters take a backslash, everything else but letters and digits is written as
  // \uXXXX: both forms stay valid with the "u" flag, and if the browser reads the "/" before
  // the value as a division, either makes the code a syntax error instead of running it.
  static constexpr std::string_view kSyntax = "^$\\.*+?()[]{}|/";
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      ++i;
      if (is_alnum(b) || b == '_') {
        out += static_cast<char>(b);
      } else if (kSyntax.find(static_cast<char>(b)) != std::string_view::npos) {
        out += '\\';
        out += static_cast<char>(b);
      } else {
        append_u4(out, b);
      }
      continue;
    }
    append_js_non_ascii(in, i, out);
  }
}

void css_value_filter(std::string_view in, std::string& out) {
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!(is_alnum(c) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' || c == '-' || c == '_' ||
          c == '(' || c == ')')) {
      out += kFilteredCss;
      return;
    }
  }
  // Old engines ran script from these property values.
  if (util::icontains(in, "expression") || util::icontains(in, "mozbinding")) {
    out += kFilteredCss;
    return;
  }
  out.append(in);
}

void css_string_escape(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b >= 0x80) {
      size_t start = i;
      char32_t c = util::utf8_next(in, i);
      if (c == util::kReplacementChar && i - start == 1) {
        out += "\\fffd";
      } else {
        out.append(in.substr(start, i - start));
        continue;
      }
    } else if (is_alnum(b) || b == ' ' || b == '_' || b == '.' || b == ',' || b == '-' || b == '#' ||
               b == '%') {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else {
      ++i;
      out += '\\';
      if (b == 0) {
        out += "fffd";
      } else {
        if (b >> 4) out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
    // An escape ends at the first non-hex character; a space after it is consumed by the reader.
    if (i < in.size() && (is_hex(static_cast<unsigned char>(in[i])) || in[i] == ' ' || in[i] == '\t'))
      out += ' ';
  }
}

namespace {

// A JSON string that is also inert where the browser may read something else than we do: "/"
// cannot end a regular expression, brackets cannot open or close a character class, and
// neither quote nor backtick can end a string around it.
void js_quote(std::string_view s, std::string& out) {
  std::string json;
  util::json_append_string(json, s);
  for (char ch : json) {
    switch (ch) {
      case '/':
        out += "\\/";
        break;
      case '\'':
      case '`':
      case '[':
      case ']':
        append_u4(out, static_cast<unsigned char>(ch));
        break;
      default:
        out += ch;
    }
  }
}

// A string of a literal; in the JSON of addresses, filtered as a URL's start first.
void js_text(std::string_view s, bool addresses, std::string& out) {
  if (!addresses) {
    js_quote(s, out);
    return;
  }
  std::string filtered;
  url_filter(s, filtered);
  js_quote(filtered, out);
}

// The literal of a value (lists and maps as JSON). Depth is bounded by Value::kMaxDepth.
void js_literal(const Value& v, bool top, bool addresses, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::Double:
      out += util::json_number(v.as_double());
      return;
    case Value::Kind::Script:
      if (top && !addresses) {
        out += v.as_text();
        return;
      }
      [[fallthrough]];
    case Value::Kind::String:
    case Value::Kind::Html:
      js_text(v.as_text(), addresses, out);
      return;
    case Value::Kind::ResourceUrl:
      js_quote(v.as_text(), out);
      return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        js_literal(e, false, addresses, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        js_text(k, addresses, out);
        out += ':';
        js_literal(e, false, addresses, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

namespace {

void write_literal(const Value& v, char before, bool addresses, std::string& out) {
  std::string lit;
  js_literal(v, true, addresses, lit);
  if (!lit.empty() && before != '\0') {
    char first = lit.front();
    bool fuse = (is_js_ident_char(first) && is_js_ident_char(before)) ||
                ((first == '-' || first == '+') && (before == '-' || before == '+'));
    if (fuse) out += ' ';
  }
  out += lit;
}

}  // namespace

void js_value(const Value& v, char before, std::string& out) {
  write_literal(v, before, false, out);
}

void js_address_value(const Value& v, char before, std::string& out) {
  write_literal(v, before, true, out);
}

namespace {

void run_chain(std::string& out, const Value& v, const EscChain& chain) {
  if (chain.size == 0) {
    v.append_to(out);
    return;
  }
  if (chain.steps[0] == Esc::Elide) return;
  // The first step sees the value itself; later steps see the text the step before wrote.
  std::string buf[2];
  for (uint8_t k = 0; k < chain.size; ++k) {
    std::string& dst = k + 1 == chain.size ? out : buf[k % 2];
    Esc step = chain.steps[k];
    if (k == 0) {
      if (step == Esc::JsValue) {
        js_value(v, out.empty() ? '\0' : out.back(), dst);
      } else if (step == Esc::JsAddresses) {
        js_address_value(v, out.empty() ? '\0' : out.back(), dst);
      } else if (step == Esc::ResourceUrl && v.is_resource_url()) {
        dst += v.as_text();
      } else if (step == Esc::Html && v.is_html()) {
        dst += v.as_text();
      } else if (v.is_text()) {
        apply(step, v.as_text(), dst);
      } else {
        apply(step, v.str(), dst);
      }
    } else {
      std::string& src = buf[(k - 1) % 2];
      if (&dst != &out) dst.clear();
      apply(step, src, dst);
    }
  }
}

}  // namespace

void emit(std::string& out, const Value& v, const EscChain& chain) {
  const size_t start = out.size();
  run_chain(out, v, chain);
  // Right after the start tag (nothing written since its ">"), a leading newline of the value
  // would be eaten by the parser.
  if (chain.keep_lf && out.size() > start && out[start] == '\n' && start > 0 && out[start - 1] == '>')
    out.insert(start, 1, '\n');
}

}  // namespace zb::tmpl::detail
