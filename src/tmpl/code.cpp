#include "tmpl/code.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "tmpl/chars.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::tmpl::detail {

namespace {

template <size_t N>
bool one_of(std::string_view w, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

Result<void> unfinished_escape(std::string_view where) {
  return fail("unfinished escape sequence in " + std::string(where) +
              ": a \"\\\" ends the text before template syntax");
}

// --- URLs ------------------------------------------------------------------------------------

// Schemes whose URLs run code or hold a document of their own: the template's text may write
// them, but no value may go into such a URL.
constexpr std::string_view kUnsafeSchemes[] = {"javascript", "vbscript", "data"};
constexpr uint8_t kAnyScheme = 7;  // one bit per entry of kUnsafeSchemes

void set_url_part(Context& c, UrlPart part) {
  c.url = part;
  c.scheme_len = 0;
  c.scheme_alive = kAnyScheme;
}

// One more character of the text that may still be a scheme.
void scheme_char(Context& c, char ch) {
  // The URL parser drops tabs and newlines anywhere ("java&Tab;script:").
  if (ch == '\t' || ch == '\n' || ch == '\r') return;
  if (!is_letter(ch)) {
    c.scheme_alive = 0;
    return;
  }
  if (c.scheme_len == Context::kSchemeMixed) return;
  for (size_t b = 0; b < std::size(kUnsafeSchemes); ++b) {
    std::string_view name = kUnsafeSchemes[b];
    if (c.scheme_len >= name.size() || name[c.scheme_len] != lower(ch))
      c.scheme_alive = static_cast<uint8_t>(c.scheme_alive & ~(1u << b));
  }
  if (c.scheme_len < Context::kSchemeMixed - 1) ++c.scheme_len;
}

bool scheme_unsafe(const Context& c) {
  if (c.scheme_len == Context::kSchemeMixed) return c.scheme_alive != 0;
  for (size_t b = 0; b < std::size(kUnsafeSchemes); ++b)
    if ((c.scheme_alive >> b & 1) && c.scheme_len == kUnsafeSchemes[b].size()) return true;
  return false;
}

// Moves through a URL part: decides whether a following action sits where a scheme may be.
Result<void> advance_url(Context& c, std::string_view part) {
  const bool list = c.attr == AttrKind::UrlList && c.css_url == CssUrl::None;
  for (char ch : part) {
    if (ch == ';' && list) {
      // Each entry of a list of values is a URL of its own.
      start_url(c);
      continue;
    }
    if (c.url == UrlPart::UnsafeScheme) continue;  // the rest is that URL's code or data
    switch (ch) {
      case '?':
      case '#':
        set_url_part(c, UrlPart::QueryOrFrag);
        break;
      case ':':
        if (c.url == UrlPart::DynScheme)
          return fail("\":\" after an action at the start of a URL: the action could make the scheme");
        if (c.url == UrlPart::Scheme && scheme_unsafe(c))
          set_url_part(c, UrlPart::UnsafeScheme);
        else if (c.url == UrlPart::None || c.url == UrlPart::Scheme)
          set_url_part(c, UrlPart::PreQuery);
        break;
      case '/':
        if (c.url == UrlPart::None || c.url == UrlPart::Scheme || c.url == UrlPart::DynScheme)
          set_url_part(c, UrlPart::PreQuery);
        break;
      default:
        // The URL parser drops leading white space and control characters.
        if (c.url == UrlPart::None && static_cast<unsigned char>(ch) > 0x20) {
          c.url = UrlPart::Scheme;
          scheme_char(c, ch);
        } else if (c.url == UrlPart::Scheme) {
          scheme_char(c, ch);
        }
        break;
    }
  }
  return {};
}

// The text of a string in a script whose JSON holds addresses, read as the URL it names once
// its escapes are decoded ("java\u0073cript:" is a scheme too).
Result<void> advance_address(Context& c, std::string_view part) {
  std::string url;
  for (size_t k = 0; k < part.size(); ++k) {
    if (part[k] != '\\') {
      url += part[k];
      continue;
    }
    if (k + 1 == part.size()) break;  // cut by template syntax: the string's reader refuses that
    const char e = part[++k];
    const int digits = e == 'u' ? 4 : e == 'x' ? 2 : 0;
    if (digits == 0) {
      url += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
      continue;
    }
    uint32_t cp = 0;
    int got = 0;
    for (; got < digits && k + 1 < part.size() && is_hex_digit(part[k + 1]); ++got) {
      const char d = lower(part[++k]);
      cp = cp * 16 + static_cast<uint32_t>(is_digit(d) ? d - '0' : d - 'a' + 10);
    }
    // Past ASCII (or not a whole escape) the character is none a scheme is made of.
    url += got == digits && cp < 0x80 ? static_cast<char>(cp) : '%';
  }
  return advance_url(c, url);
}

// --- JavaScript ------------------------------------------------------------------------------

enum class JsBlank : uint8_t { None, Space, Newline };

// JavaScript white space or a line terminator at s[j], and its length.
JsBlank js_blank(std::string_view s, size_t j, size_t& len) {
  const auto b = static_cast<unsigned char>(s[j]);
  len = 1;
  if (b == '\n' || b == '\r') return JsBlank::Newline;
  if (b == ' ' || b == '\t' || b == '\v' || b == '\f') return JsBlank::Space;
  if (b < 0x80) return JsBlank::None;
  size_t k = j;
  const char32_t cp = util::utf8_next(s, k);
  len = k - j;
  if (cp == 0x2028 || cp == 0x2029) return JsBlank::Newline;
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
      cp == 0x3000 || cp == 0xFEFF)
    return JsBlank::Space;
  return JsBlank::None;
}

// Where the line ends from s[j] on (LF, CR, U+2028 or U+2029), or npos; len is its length.
size_t find_js_newline(std::string_view s, size_t j, size_t& len) {
  for (size_t k = j; k < s.size(); ++k) {
    if (s[k] != '\n' && s[k] != '\r' && s[k] != '\xE2') continue;
    if (js_blank(s, k, len) == JsBlank::Newline) return k;
  }
  return std::string_view::npos;
}

// Words after which a statement starts.
constexpr std::string_view kStatementWords[] = {"break", "continue", "do", "else", "finally", "try"};
// Words after which an expression starts, so that a "/" begins a regular expression. "await"
// and "yield" are names outside async functions and generators, where a "/" after them would
// divide: read as keywords, a value there is still inert either way.
constexpr std::string_view kExpressionWords[] = {"await",      "case", "default", "delete", "extends",
                                                 "in",         "new",  "return",  "throw",  "typeof",
                                                 "instanceof", "void", "yield"};

Result<void> push_frame(Context& c, JsNest::Frame f) {
  JsNest& nest = c.js_nest;
  if (nest.depth >= JsNest::kMaxDepth) return fail("brackets nested too deeply in a script");
  if (f == JsNest::Subst &&
      std::count(nest.frames.begin(), nest.frames.begin() + nest.depth, JsNest::Subst) >= JsNest::kMaxSubst)
    return fail("template literals nested too deeply");
  nest.frames[nest.depth++] = f;
  return {};
}

void pop_frame(Context& c) {
  JsNest& nest = c.js_nest;
  if (nest.depth == 0) return;
  nest.frames[--nest.depth] = JsNest::Frame{};
}

// The name or keyword at s[j], where `word` is what the token before left.
void js_name(Context& c, std::string_view w, JsWord word) {
  c.js = JsCtx::DivOp;
  if (word == JsWord::Dot) return;  // a property name, also when it is spelled like a keyword
  if (word == JsWord::For && w == "await") {
    c.js_word = JsWord::For;  // for await (...)
  } else if (one_of(w, kStatementWords)) {
    c.js = JsCtx::Statement;
  } else if (one_of(w, kExpressionWords)) {
    c.js = JsCtx::Regexp;
  } else if (w == "of") {
    // A keyword only in the head of a for loop; elsewhere a name.
    if (c.js_nest.top() == JsNest::ForParen) c.js = JsCtx::Regexp;
  } else if (w == "if" || w == "while" || w == "with") {
    c.js_word = JsWord::Head;
  } else if (w == "for") {
    c.js_word = JsWord::For;
  }
}

// One token (or run of white space) of JavaScript code at s[j].
Result<void> js_token(Context& c, std::string_view s, size_t& j) {
  const size_t n = s.size();
  const char ch = s[j];
  const char nx = j + 1 < n ? s[j + 1] : '\0';
  size_t len = 1;
  if (JsBlank b = js_blank(s, j, len); b != JsBlank::None) {
    if (b == JsBlank::Newline) c.js_line_start = true;
    j += len;
    return {};
  }
  if (s.compare(j, 4, "<!--") == 0 || (c.js_line_start && s.compare(j, 3, "-->") == 0)) {
    // HTML-like comments of classic scripts: the rest of the line is a comment.
    c.state = State::JsLineCmt;
    j += ch == '<' ? 4 : 3;
    return {};
  }
  if (ch == '#' && nx == '!') {
    // A hashbang line: a comment at the very start of a script, a syntax error anywhere else.
    c.state = State::JsLineCmt;
    j += 2;
    return {};
  }
  if (ch == '/' && (nx == '/' || nx == '*')) {
    c.state = nx == '/' ? State::JsLineCmt : State::JsBlockCmt;
    j += 2;
    return {};
  }
  c.js_line_start = false;
  const JsWord word = c.js_word;
  c.js_word = JsWord::None;
  if (ch == '"' || ch == '\'' || ch == '`') {
    c.state = ch == '"' ? State::JsDqStr : ch == '\'' ? State::JsSqStr : State::JsTmplStr;
    ++j;
    return {};
  }
  if (ch == '/') {
    if (c.js == JsCtx::Statement || c.js == JsCtx::Regexp) {
      c.state = State::JsRegexp;
    } else if (c.js == JsCtx::DivOp) {
      c.js = JsCtx::Regexp;
    } else {
      return fail("'/' could start a division or a regular expression: " + std::string(s.substr(j, 10)));
    }
    ++j;
    return {};
  }
  if (is_digit(ch) || (ch == '.' && is_digit(nx))) {
    // A number with its fraction, exponent and suffix.
    size_t k = j + 1;
    while (k < n && (js_name_char(s, k) || s[k] == '.')) ++k;
    c.js = JsCtx::DivOp;
    j = k;
    return {};
  }
  if (js_name_char(s, j) || (ch == '#' && j + 1 < n && js_name_char(s, j + 1))) {
    size_t k = j + 1;
    while (k < n && js_name_char(s, k)) ++k;
    js_name(c, s.substr(j, k - j), word);
    if (k == n) c.split = Split::Name;
    j = k;
    return {};
  }
  const JsNest::Frame top = c.js_nest.top();
  switch (ch) {
    case '(': {
      auto r = push_frame(c, word == JsWord::Head  ? JsNest::HeadParen
                             : word == JsWord::For ? JsNest::ForParen
                                                   : JsNest::Paren);
      if (!r) return r;
      c.js = JsCtx::Regexp;
      break;
    }
    case ')':
      if (top == JsNest::Paren || top == JsNest::HeadParen || top == JsNest::ForParen) pop_frame(c);
      c.js = top == JsNest::HeadParen || top == JsNest::ForParen ? JsCtx::Statement : JsCtx::DivOp;
      break;
    case '[':
      if (auto r = push_frame(c, JsNest::Bracket); !r) return r;
      c.js = JsCtx::Regexp;
      break;
    case ']':
      if (top == JsNest::Bracket) pop_frame(c);
      c.js = JsCtx::DivOp;
      break;
    case '{': {
      // Where an expression starts it opens an object; after a statement start, a ")" or a
      // name it opens a block or a body.
      JsNest::Frame f = c.js == JsCtx::Regexp    ? JsNest::Object
                        : c.js == JsCtx::Unknown ? JsNest::OpenBrace
                                                 : JsNest::Block;
      if (auto r = push_frame(c, f); !r) return r;
      c.js = f == JsNest::Object ? JsCtx::Regexp : f == JsNest::Block ? JsCtx::Statement : JsCtx::Unknown;
      break;
    }
    case '}':
      if (top == JsNest::Subst) {
        // The end of a "${ ... }": back in the text of the template literal.
        pop_frame(c);
        c.state = State::JsTmplStr;
        break;
      }
      if (top == JsNest::Block || top == JsNest::Object || top == JsNest::OpenBrace) pop_frame(c);
      c.js = top == JsNest::Object      ? JsCtx::DivOp
             : top == JsNest::OpenBrace ? JsCtx::Unknown
                                        : JsCtx::Statement;
      break;
    case ';':
      c.js = JsCtx::Statement;
      break;
    case ':':
      // Inside brackets and objects the ":" of a conditional or a property; in a block the one
      // of a label or a case.
      c.js = top == JsNest::Block || top == JsNest::Frame{} ? JsCtx::Statement
             : top == JsNest::OpenBrace                     ? JsCtx::Unknown
                                                            : JsCtx::Regexp;
      break;
    case '.':
      if (nx == '.') {  // "..." spreads an expression
        j += j + 2 < n && s[j + 2] == '.' ? 3 : 2;
        c.js = JsCtx::Regexp;
        return {};
      }
      c.js_word = JsWord::Dot;
      c.js = JsCtx::Regexp;
      break;
    case '+':
    case '-':
      if (nx == ch) {  // taken as a postfix "++" or "--"
        c.js = JsCtx::DivOp;
        j += 2;
        return {};
      }
      c.js = JsCtx::Regexp;
      break;
    case '=':
      if (nx == '>') {  // an arrow: its body is a block or an expression
        c.js = JsCtx::Statement;
        j += 2;
        return {};
      }
      c.js = JsCtx::Regexp;
      break;
    default:
      c.js = JsCtx::Regexp;
      break;
  }
  ++j;
  return {};
}

// --- CSS -------------------------------------------------------------------------------------

// Functions whose string arguments are URLs (url() itself is read apart: its unquoted content
// is a URL too).
constexpr std::string_view kUrlFunctions[] = {"image-set", "-webkit-image-set", "image", "-webkit-image",
                                              "src"};

// A CSS escape at s[j] == '\\' (not followed by a newline): appends what it stands for and
// moves j past it. False when the text ends before the escape does.
bool css_escape(std::string_view s, size_t& j, std::string& out) {
  size_t k = j + 1;
  if (k == s.size()) return false;
  if (!is_hex_digit(s[k])) {
    out += s[k];
    j = k + 1;
    return true;
  }
  char32_t cp = 0;
  size_t digits = 0;
  while (k < s.size() && digits < 6 && is_hex_digit(s[k])) {
    const char d = lower(s[k]);
    cp = cp * 16 + static_cast<char32_t>(is_digit(d) ? d - '0' : d - 'a' + 10);
    ++k;
    ++digits;
  }
  if (k == s.size() && digits < 6) return false;  // more hex digits could follow
  if (k < s.size() && s[k] == '\r' && k + 1 < s.size() && s[k + 1] == '\n') {
    k += 2;
  } else if (k < s.size() && is_space(s[k])) {
    ++k;
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = util::kReplacementChar;
  util::utf8_append(out, cp);
  j = k;
  return true;
}

bool css_name_char(std::string_view s, size_t j) {
  const char ch = s[j];
  if (ch == '\\') return j + 1 == s.size() || s[j + 1] != '\n';
  return is_letter(ch) || is_digit(ch) || ch == '-' || ch == '_' || static_cast<unsigned char>(ch) >= 0x80;
}

bool css_name_start(std::string_view s, size_t j) {
  return css_name_char(s, j) && !is_digit(s[j]);
}

// Enters the URL of url( at s[j], right after the "(".
void enter_css_url(Context& c, std::string_view s, size_t& j) {
  while (j < s.size() && is_space(s[j])) ++j;
  c.state = State::Url;
  start_url(c);
  if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
    c.css_url = s[j] == '"' ? CssUrl::DoubleQuote : CssUrl::SingleQuote;
    ++j;
    // Its ")" comes after the string, in CSS again.
    if (c.css_url_fn > 0) ++c.css_url_fn;
  } else {
    c.css_url = CssUrl::Unquoted;
  }
}

// One token (or white space) of CSS at s[j].
Result<void> css_token(Context& c, std::string_view s, size_t& j) {
  const size_t n = s.size();
  const char ch = s[j];
  if (ch == '/' && j + 1 < n && s[j + 1] == '*') {
    c.state = State::CssBlockCmt;
    j += 2;
    return {};
  }
  if (is_space(ch)) {
    ++j;
    return {};
  }
  const bool import = c.css_import;
  c.css_import = false;
  if (ch == '"' || ch == '\'') {
    if (import || c.css_url_fn > 0) {
      c.state = State::Url;
      c.css_url = ch == '"' ? CssUrl::DoubleQuote : CssUrl::SingleQuote;
      start_url(c);
    } else {
      c.state = ch == '"' ? State::CssDqStr : State::CssSqStr;
    }
    ++j;
    return {};
  }
  const bool at = ch == '@';
  size_t k = at ? j + 1 : j;
  if (k < n && css_name_start(s, k)) {
    std::string name;
    while (k < n && css_name_char(s, k)) {
      if (s[k] != '\\') {
        name += s[k++];
      } else if (!css_escape(s, k, name)) {
        return unfinished_escape("a CSS name");
      }
    }
    name = util::to_lower(name);
    j = k;
    if (at) {
      c.css_import = name == "import";
    } else if (k < n && s[k] == '(') {
      ++j;
      if (name == "url") {
        enter_css_url(c, s, j);
      } else if (c.css_url_fn > 0 || one_of(name, kUrlFunctions)) {
        if (c.css_url_fn == UINT8_MAX) return fail("parentheses nested too deeply in CSS");
        ++c.css_url_fn;
      }
      return {};
    }
    if (k == n) c.split = Split::Name;
    return {};
  }
  if (c.css_url_fn > 0) {
    if (ch == '(') {
      if (c.css_url_fn == UINT8_MAX) return fail("parentheses nested too deeply in CSS");
      ++c.css_url_fn;
    } else if (ch == ')') {
      --c.css_url_fn;
    }
  }
  ++j;
  return {};
}

// The URL of a CSS url(...) or URL string at s[j], up to its end; escapes are read as CSS reads
// them before the URL is.
Result<void> css_url_part(Context& c, std::string_view s, size_t& j) {
  const size_t n = s.size();
  const char close = c.css_url == CssUrl::Unquoted ? ')' : c.css_url == CssUrl::DoubleQuote ? '"' : '\'';
  const bool quoted = close != ')';
  std::string part;
  size_t k = j;
  bool ended = false;
  while (k < n) {
    const char ch = s[k];
    if (ch == close || (quoted && ch == '\n')) {
      ended = true;
      break;
    }
    if (ch != '\\') {
      part += ch;
      ++k;
    } else if (k + 1 < n && s[k + 1] == '\n' && quoted) {
      k += 2;  // a line continued inside a string
    } else if (!css_escape(s, k, part)) {
      return unfinished_escape("a CSS URL");
    }
  }
  if (auto r = advance_url(c, part); !r) return r;
  j = k;
  if (ended) {
    c.state = State::Css;
    start_url(c);
    c.css_url = CssUrl::None;
    ++j;
  }
  return {};
}

// A string, template literal or regular expression whose scan stopped at s[k]: its closing
// character, the end of the text (it goes on) or past it (an escape the text cut).
Result<void> end_js_literal(Context& c, std::string_view s, size_t k, size_t& j, std::string_view what) {
  if (k > s.size()) return unfinished_escape(what);
  if (k == s.size()) {
    j = k;
    return {};
  }
  c.state = State::Js;
  c.js = JsCtx::DivOp;
  j = k + 1;
  return {};
}

}  // namespace

Result<void> advance_refresh(Context& c, std::string_view s) {
  for (size_t j = 0; j < s.size(); ++j) {
    const char ch = s[j];
    std::string_view replay;  // the start of "url" that turned out to be the address's own
    switch (c.refresh) {
      case RefreshPart::Lead:
        if (!is_space(ch)) c.refresh = is_digit(ch) || ch == '.' ? RefreshPart::Delay : RefreshPart::Inert;
        continue;
      case RefreshPart::Delay:
        if (!is_digit(ch) && ch != '.')
          c.refresh = ch == ';' || ch == ',' ? RefreshPart::SepDone
                      : is_space(ch)         ? RefreshPart::Sep
                                             : RefreshPart::Inert;
        continue;
      case RefreshPart::Sep:
        if (is_space(ch)) continue;
        if (ch == ';' || ch == ',') {
          c.refresh = RefreshPart::SepDone;
          continue;
        }
        break;
      case RefreshPart::SepDone:
        if (is_space(ch)) continue;
        break;
      case RefreshPart::U:
      case RefreshPart::UR: {
        // The next letter of "url", or the address itself began with "u" or "ur".
        const bool u = c.refresh == RefreshPart::U;
        if (lower(ch) == (u ? 'r' : 'l')) {
          c.refresh = u ? RefreshPart::UR : RefreshPart::URL;
          continue;
        }
        replay = u ? "u" : "ur";
        break;
      }
      case RefreshPart::URL:
        if (is_space(ch)) continue;
        if (ch == '=') {
          c.refresh = RefreshPart::Eq;
          continue;
        }
        replay = "url";
        break;
      case RefreshPart::Eq:
        if (is_space(ch)) continue;
        break;
      case RefreshPart::Inert:
        return {};
    }
    // The address starts at ch (after "url=", or without it), past a quote that opens it.
    const bool at_start = c.refresh == RefreshPart::Sep || c.refresh == RefreshPart::SepDone;
    if (at_start && lower(ch) == 'u') {
      c.refresh = RefreshPart::U;
      continue;
    }
    const bool quote = replay.empty() && (ch == '"' || ch == '\'');
    c.state = State::Url;
    start_url(c);
    std::string rest(replay);
    rest.append(s.substr(j + (quote ? 1 : 0)));
    return advance_url(c, rest);
  }
  return {};
}

void start_url(Context& c) {
  set_url_part(c, UrlPart::None);
}

void join_schemes(Context& x, Context& y) {
  if (x.scheme_len == y.scheme_len && x.scheme_alive == y.scheme_alive) return;
  x.scheme_len = y.scheme_len = Context::kSchemeMixed;
  x.scheme_alive = y.scheme_alive = static_cast<uint8_t>(x.scheme_alive | y.scheme_alive);
}

bool js_name_char(std::string_view s, size_t j) {
  const char ch = s[j];
  if (static_cast<unsigned char>(ch) < 0x80)
    return is_letter(ch) || is_digit(ch) || ch == '_' || ch == '$' || ch == '\\';
  size_t len = 0;
  return js_blank(s, j, len) == JsBlank::None;
}

Result<void> advance_code(Context& c, std::string_view s) {
  size_t j = 0;
  const size_t n = s.size();
  while (j < n) {
    switch (c.state) {
      case State::Url:
        if (c.css_url == CssUrl::None) {
          if (auto r = advance_url(c, s.substr(j)); !r) return r;
          j = n;
        } else if (auto r = css_url_part(c, s, j); !r) {
          return r;
        }
        break;
      case State::Js:
        if (auto r = js_token(c, s, j); !r) return r;
        break;
      case State::JsDqStr:
      case State::JsSqStr: {
        char quote = c.state == State::JsDqStr ? '"' : '\'';
        size_t k = j;
        while (k < n && s[k] != quote) k += s[k] == '\\' ? 2 : 1;
        if (c.addresses)
          if (auto r = advance_address(c, s.substr(j, std::min(k, n) - j)); !r) return r;
        if (auto r = end_js_literal(c, s, k, j, "a JS string"); !r) return r;
        if (c.addresses && c.state == State::Js) start_url(c);  // the string ended: no URL now
        break;
      }
      case State::JsTmplStr: {
        size_t k = j;
        while (k < n && s[k] != '`' && !(s[k] == '$' && k + 1 < n && s[k + 1] == '{'))
          k += s[k] == '\\' ? 2 : 1;
        if (k > n) return unfinished_escape("a JS template literal");
        if (k == n) {
          if (s[n - 1] == '$') c.split = Split::TmplDollar;
          j = n;
        } else if (s[k] == '`') {
          if (auto r = end_js_literal(c, s, k, j, "a JS template literal"); !r) return r;
        } else {
          if (auto r = push_frame(c, JsNest::Subst); !r) return r;
          c.state = State::Js;
          c.js = JsCtx::Regexp;
          j = k + 2;
        }
        break;
      }
      case State::JsRegexp: {
        size_t k = j;
        bool in_class = false;
        while (k < n) {
          if (s[k] == '\\') {
            k += 2;
            continue;
          }
          if (s[k] == '[') in_class = true;
          if (s[k] == ']') in_class = false;
          if (s[k] == '/' && !in_class) break;
          ++k;
        }
        if (auto r = end_js_literal(c, s, k, j, "a JS regular expression"); !r) return r;
        break;
      }
      case State::JsLineCmt: {
        size_t len = 0;
        size_t k = find_js_newline(s, j, len);
        if (k == std::string_view::npos) {
          j = n;
        } else {
          c.state = State::Js;
          c.js_line_start = true;
          j = k + len;
        }
        break;
      }
      case State::JsBlockCmt:
      case State::CssBlockCmt: {
        size_t k = s.find("*/", j);
        std::string_view body = s.substr(j, k == std::string_view::npos ? n - j : k - j);
        size_t len = 0;
        if (c.state == State::JsBlockCmt && find_js_newline(body, 0, len) != std::string_view::npos)
          c.js_line_start = true;
        if (k == std::string_view::npos) {
          j = n;
        } else {
          c.state = c.state == State::JsBlockCmt ? State::Js : State::Css;
          j = k + 2;
        }
        break;
      }
      case State::Css:
        if (auto r = css_token(c, s, j); !r) return r;
        break;
      case State::CssDqStr:
      case State::CssSqStr: {
        char quote = c.state == State::CssDqStr ? '"' : '\'';
        size_t k = j;
        while (k < n && s[k] != quote && s[k] != '\n') k += s[k] == '\\' ? 2 : 1;
        if (k > n) return unfinished_escape("a CSS string");
        if (k == n) {
          j = n;
        } else {
          c.state = State::Css;
          j = k + 1;
        }
        break;
      }
      default:
        return fail("internal: unexpected state in code text");
    }
  }
  return {};
}

}  // namespace zb::tmpl::detail
