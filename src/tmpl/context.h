#pragma once
// Where in an HTML document a point of a template lies, and how literal template text moves
// that point. The escaper walks each template with these contexts to decide how every output
// action is escaped.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb::tmpl::detail {

enum class State : uint8_t {
  Text,         // HTML text
  RCData,       // inside <title> or <textarea>
  TagName,      // right after "<" or "</"
  Tag,          // inside a tag, between attributes (attr: the attribute named last, if any)
  BeforeValue,  // after "name=", before the value
  Attr,         // inside a plain attribute value
  Url,          // inside a URL attribute value, or a CSS url(...)
  Js,           // JavaScript code
  JsDqStr,      // "..." in JavaScript
  JsSqStr,      // '...' in JavaScript
  JsTmplStr,    // `...` in JavaScript
  JsRegexp,     // /.../ in JavaScript
  JsLineCmt,
  JsBlockCmt,
  Css,  // CSS code
  CssDqStr,
  CssSqStr,
  CssBlockCmt,
  HtmlCmt,
};

// How the attribute value we are in ends.
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, Unquoted };
// The element whose content or start tag we are in, for the special elements.
enum class Element : uint8_t { None, Script, Style, Textarea, Title };
// What an attribute's value holds.
enum class AttrKind : uint8_t { None, Script, Style, Url, Html };
// Position inside a URL.
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// Whether a "/" in JavaScript would start a regular expression or be a division.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
// The CSS url(...) we may be in (Url state inside CSS).
enum class CssUrl : uint8_t { None, Unquoted, DoubleQuote, SingleQuote };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  Element element = Element::None;
  AttrKind attr = AttrKind::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Regexp;
  CssUrl css_url = CssUrl::None;
  bool end_tag = false;  // TagName: the tag is an end tag

  auto operator<=>(const Context&) const = default;
  bool in_attr() const { return delim != Delim::None; }
  std::string describe() const;
};

// The context after the literal text `s`. When `stripped` is given and the text holds HTML
// comments (in HTML text), it receives the text without them and *changed is set.
Result<Context> advance(Context c, std::string_view s, std::string* stripped, bool* changed);

// The context both branches of a conditional may continue in, or an error naming both.
Result<Context> join(const Context& a, const Context& b);

}  // namespace zb::tmpl::detail
