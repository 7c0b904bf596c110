#pragma once
// Where in an HTML document a point of a template lies, and how literal template text moves
// that point. The escaper walks each template with these contexts to decide how every output
// action is escaped.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb::tmpl::detail {

enum class State : uint8_t {
  Text,         // HTML text
  RCData,       // inside <title>, <textarea> or a raw-text element (<xmp>, <iframe>, ...)
  TagName,      // right after "<" or "</"
  Tag,          // inside a tag, between attributes (attr: the attribute named last, if any)
  BeforeValue,  // after "name=", before the value
  Attr,         // inside a plain attribute value
  Url,          // inside a URL attribute value, or a CSS url(...)
  Js,           // JavaScript code
  JsDqStr,      // "..." in JavaScript
  JsSqStr,      // '...' in JavaScript
  JsTmplStr,    // the text of a `...` template literal in JavaScript
  JsRegexp,     // /.../ in JavaScript
  JsLineCmt,
  JsBlockCmt,
  Css,  // CSS code
  CssDqStr,
  CssSqStr,
  CssBlockCmt,
  HtmlCmt,
  BogusCmt,  // "<!...>", "<?...>", "</ ...>": a comment the browser ends at the first ">"
  CData,     // <![CDATA[ ... ]]> inside <svg> or <math>
};

// How the attribute value we are in ends.
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, Unquoted };
// The element whose content or start tag we are in, for the elements that matter.
enum class Element : uint8_t {
  None,
  Script,
  Style,
  Textarea,
  Title,
  Xmp,  // raw text up to the end tag, like <iframe>, <noembed>, <noframes>
  Iframe,
  Noembed,
  Noframes,
  Plaintext,    // text up to the end of the document
  Pre,          // <pre>, <listing>: the parser drops a newline right after the start tag
  Svg,          // <svg>: its content is foreign (SVG) content
  Math,         // <math>: its content is foreign (MathML) content
  Integration,  // <foreignObject>, <desc>, <title> in SVG, <mi> ... in MathML: HTML inside
  Animate,      // SVG <animate>, <set>, ...: values, to, from and by set another attribute
};
// What an attribute's value holds.
enum class AttrKind : uint8_t { None, Script, Style, Url, UrlList, Html };
// Position inside a URL. At None only white space came so far; Scheme: text that may still be
// read as a scheme (no ":", "/", "?" or "#" yet); DynScheme: the same after an action.
enum class UrlPart : uint8_t { None, Scheme, DynScheme, PreQuery, QueryOrFrag, Unknown };
// Whether a "/" in JavaScript would start a regular expression or be a division.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
// The CSS url(...) we may be in (Url state inside CSS).
enum class CssUrl : uint8_t { None, Unquoted, DoubleQuote, SingleQuote };
// What the text before ran up to its end in: text after template syntax must not continue it.
enum class Split : uint8_t {
  None,
  TagName,     // a tag name
  AttrName,    // an attribute name
  EndTag,      // the first split_len characters of "</name" of the element we are in
  CharRef,     // a character reference in an attribute value
  TmplDollar,  // a "$" in the text of a template literal
};

// The SVG and MathML elements open around a point, innermost last, as far as they change how
// the browser reads markup.
struct Foreign {
  enum Frame : uint8_t { SvgSvg = 1, SvgMath, MathMath, MathSvg, Integration };
  static constexpr int kMaxDepth = 10;
  uint32_t frames = 0;  // 3 bits per frame
  uint8_t depth = 0;

  auto operator<=>(const Foreign&) const = default;
  Frame top() const { return depth == 0 ? Frame{} : static_cast<Frame>((frames >> (3 * (depth - 1))) & 7); }
  bool foreign() const { return depth > 0 && top() != Integration; }  // markup is read as SVG/MathML
  bool svg() const { return top() == SvgSvg || top() == SvgMath; }    // the foreign namespace is SVG
};

struct Context {
  static constexpr int kMaxTmplDepth = 4;

  State state = State::Text;
  Delim delim = Delim::None;
  Element element = Element::None;
  AttrKind attr = AttrKind::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Regexp;
  CssUrl css_url = CssUrl::None;
  bool end_tag = false;         // TagName: the tag is an end tag
  bool lf_start = false;        // at the very start of <textarea> or <pre> content
  bool js_line_start = false;   // JavaScript: only white space and comments since a line start
  bool script_escaped = false;  // script body: "<!--" came without its "-->"
  Split split = Split::None;
  uint8_t split_len = 0;
  uint8_t tmpl_depth = 0;                            // JavaScript: open "${" of template literals
  std::array<uint8_t, kMaxTmplDepth> tmpl_braces{};  // open "{" inside each of them
  Foreign foreign;

  auto operator<=>(const Context&) const = default;
  bool in_attr() const { return delim != Delim::None; }
  std::string describe() const;
};

// The context after the literal text `s`. When `stripped` is given and the text holds HTML
// comments (in HTML text), it receives the text without them and *changed is set.
Result<Context> advance(Context c, std::string_view s, std::string* stripped, bool* changed);

// The context both branches of a conditional may continue in, or an error naming both.
Result<Context> join(const Context& a, const Context& b);

// The context after an output action in `c`.
Context after_action(Context c);

}  // namespace zb::tmpl::detail
