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
  SvgStyle,     // <style> inside <svg>: a style sheet, but its content is read as markup
  // Elements whose start tags matter: they load code or a document, or their attributes decide
  // how another attribute is read.
  Base,
  Link,
  Meta,
  Object,
  Embed,
  Frame,
};
// What an attribute's value holds. OtherOn: a name that starts "on" but is no event handler the
// engine knows (an action there is refused: the browser may know it as one). ResourceUrl: the
// address of code or a document the page loads (script src, base href, a style sheet's href,
// iframe, frame, object and embed sources): only a trusted resource address goes there.
// Keyword: <script type>, <link rel>, <meta http-equiv>, which decide how the element's content
// or another attribute is read: literal text only. Refresh: the content of a refresh <meta>,
// a delay and an address. MetaContent: the content of a <meta> whose http-equiv is not known yet.
enum class AttrKind : uint8_t {
  None,
  Script,
  Style,
  Url,
  UrlList,
  Html,
  OtherOn,
  ResourceUrl,
  Keyword,
  Refresh,
  MetaContent
};
// Position inside a URL. At None only white space came so far; Scheme: text that may still be
// read as a scheme (no ":", "/", "?" or "#" yet); DynScheme: the same after an action;
// UnsafeScheme: the template's text wrote a javascript:, vbscript: or data: scheme.
enum class UrlPart : uint8_t { None, Scheme, DynScheme, PreQuery, QueryOrFrag, Unknown, UnsafeScheme };
// Where in the content of a refresh <meta> ("5; url='/next'") the text has come: before and in
// the delay, after it (Sep: white space so far; SepDone: its ";" or ","), in the "url=" before
// the address (U, UR, URL after those letters, Eq after the "="), or in text that makes no
// refresh at all (Inert). Once the address starts the value is in the Url state.
enum class RefreshPart : uint8_t { Lead, Delay, Sep, SepDone, U, UR, URL, Eq, Inert };
// What the literal attributes of a start tag said so far (bits of Context::tag_facts).
enum TagFact : uint8_t {
  kTypeAddresses = 1,  // <script type> names importmap or speculationrules: JSON of addresses
  kRelSeen = 2,        // <link rel> came
  kRelLoads = 4,       // ... and names a style sheet or another resource that is loaded as code
  kEquivSeen = 8,      // <meta http-equiv> came
  kEquivRefresh = 16,  // ... and is refresh
  kDynContent = 32,    // a value went into <meta content> before any http-equiv
};

// What the next token of JavaScript may be, as far as it decides how "/" and "{" are read.
// Statement: a statement starts ("/" a regular expression, "{" a block); Regexp: an expression
// starts ("/" a regular expression, "{" an object); DivOp: an expression ended ("/" a division).
enum class JsCtx : uint8_t { Statement, Regexp, DivOp, Unknown };
// The token before, where it changes how the next one is read: a "." (a name after it is a
// property, never a keyword), or "if", "while", "with" (Head) and "for" before their "(".
enum class JsWord : uint8_t { None, Dot, Head, For };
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
  Name,        // a JavaScript or CSS name ("retur" + "n", "u" + "rl(")
};

// The brackets open in JavaScript, innermost last: they decide how a "/" after their end is read
// and where the "${ ... }" of a template literal ends.
struct JsNest {
  enum Frame : uint8_t {
    Paren = 1,  // ( ... ) of a call, an expression or parameters: an expression ended after it
    HeadParen,  // the ( ... ) after if, while or with: a statement follows
    ForParen,   // the ( ... ) after for: "of" is a keyword inside, a statement follows
    Bracket,    // [ ... ]
    Block,      // { ... } of a block or a function body: a statement follows
    Object,     // { ... } of an object literal: an expression ended after it
    OpenBrace,  // { ... } where the branches before disagree which of the two it is
    Subst,      // ${ ... } in a template literal
  };
  static constexpr int kMaxDepth = 32;
  static constexpr int kMaxSubst = 4;  // template literals inside "${ ... }"
  std::array<Frame, kMaxDepth> frames{};
  uint8_t depth = 0;

  auto operator<=>(const JsNest&) const = default;
  Frame top() const { return depth == 0 ? Frame{} : frames[depth - 1]; }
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
  State state = State::Text;
  Delim delim = Delim::None;
  Element element = Element::None;
  AttrKind attr = AttrKind::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Statement;
  JsWord js_word = JsWord::None;
  CssUrl css_url = CssUrl::None;
  bool css_import = false;  // CSS: after "@import", whose string is a URL
  uint8_t css_url_fn = 0;   // CSS: open "(" inside image-set(...) and the like, whose strings are URLs
  // URL scheme written by the template's text so far (UrlPart::Scheme): how many characters and
  // which of javascript, vbscript and data (bits 0, 1, 2) they still spell; kSchemeMixed when
  // branches before wrote different ones.
  static constexpr uint8_t kSchemeMixed = 0xFF;
  uint8_t scheme_len = 0;
  uint8_t scheme_alive = 7;
  bool end_tag = false;         // TagName: the tag is an end tag
  bool lf_start = false;        // at the very start of <textarea> or <pre> content
  bool js_line_start = false;   // JavaScript: only white space and comments since a line start
  bool script_escaped = false;  // script body: "<!--" came without its "-->"
  Split split = Split::None;
  uint8_t split_len = 0;
  RefreshPart refresh = RefreshPart::Lead;  // Refresh attribute values
  uint8_t tag_facts = 0;                    // TagFact bits of the start tag we are in
  bool addresses = false;                   // in a script whose JSON holds addresses
  // The decoded value of a Keyword attribute so far, lower-cased, white space runs as one blank
  // and none leading; kKeywordLong once it outgrew the buffer.
  static constexpr uint8_t kKeywordLong = 0xFF;
  std::array<char, 32> keyword{};
  uint8_t keyword_len = 0;
  JsNest js_nest;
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
