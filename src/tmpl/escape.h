#pragma once
// The escaping steps the contextual escaper chains for each output action, and the code that
// runs a chain on a value at execution time.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/value.h"
#include "util/html.h"

namespace zb::tmpl::detail {

enum class Esc : uint8_t {
  Html,               // HTML text: & < > " ' escaped; trusted HTML passes
  Text,               // RCDATA and attribute values: everything escaped as text
  UrlFilter,          // a URL's start: only relative, http, https and mailto URLs pass, else "#ZgotmplZ"
  UrlNormalize,       // percent-encodes what may not appear in a URL
  UrlNormalizeEntry,  // the same, and ";", which would start the next entry of a list of values
  UrlQuery,           // query escaping of the whole value
  ResourceUrl,        // the address of code or a document: a trusted resource address, else "#ZgotmplZ"
  JsAddresses,        // JavaScript literal (JSON) whose every string is filtered as a URL's start
  JsValue,            // a JavaScript literal (JSON); trusted script passes
  JsString,           // content of a '...' or "..." JavaScript string
  JsTmplString,       // content of a `...` JavaScript template literal
  JsRegexp,           // content of a JavaScript regular expression
  CssValue,           // a CSS value from a safe character set, else "ZgotmplZ"
  CssString,          // content of a CSS string
  Elide,              // inside comments: nothing is written
};

struct EscChain {
  std::array<Esc, 4> steps{};
  uint8_t size = 0;
  // At the very start of <textarea> or <pre> content, where the parser drops one leading
  // newline: a value that starts with one gets another, so its own survives.
  bool keep_lf = false;
  void add(Esc e) { steps[size++] = e; }
  bool operator==(const EscChain& o) const {
    return size == o.size && keep_lf == o.keep_lf &&
           std::equal(steps.begin(), steps.begin() + size, o.steps.begin());
  }
};

// Writes `v` through the chain to `out`.
void emit(std::string& out, const Value& v, const EscChain& chain);

// Single steps on text, appending to out (for tests and for the chain runner).
using util::html_escape;  // the shared HTML escaper (src/util/html.h)
void url_filter(std::string_view in, std::string& out);
void url_normalize(std::string_view in, std::string& out, bool list_entry = false);
void js_string_escape(std::string_view in, std::string& out, bool template_literal);
void js_regexp_escape(std::string_view in, std::string& out);
void css_value_filter(std::string_view in, std::string& out);
void css_string_escape(std::string_view in, std::string& out);
// The JavaScript literal of a value; `before` is the last character already written (or 0),
// so that a literal never fuses with the token before it ("x- -1", "return 1").
void js_value(const Value& v, char before, std::string& out);
// The same for the JSON of an import map or speculation rules: every string (keys too) passes
// url_filter, and trusted script is quoted as text; trusted resource addresses pass.
void js_address_value(const Value& v, char before, std::string& out);

}  // namespace zb::tmpl::detail
