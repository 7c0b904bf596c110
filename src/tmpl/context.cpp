#include "tmpl/context.h"

#include <algorithm>

#include "util/strings.h"
#include "util/utf8.h"

namespace zb::tmpl::detail {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_tag_name_char(char c) {
  return is_letter(c) || is_digit(c) || c == '-' || c == ':';
}
bool is_js_ident(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ci(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (lower(s[at + k]) != prefix[k]) return false;
  return true;
}

Element element_by_name(std::string_view name) {
  std::string n = util::to_lower(name);
  if (n == "script") return Element::Script;
  if (n == "style") return Element::Style;
  if (n == "textarea") return Element::Textarea;
  if (n == "title") return Element::Title;
  return Element::None;
}

std::string_view element_name(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    case Element::None:
      break;
  }
  return "";
}

AttrKind attr_kind(std::string_view raw) {
  std::string name = util::to_lower(raw);
  if (name.starts_with("data-")) name.erase(0, 5);
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.compare(0, colon, "xmlns") == 0) return AttrKind::Url;
    name.erase(0, colon + 1);
  }
  if (name.starts_with("on")) return AttrKind::Script;
  if (name == "style") return AttrKind::Style;
  if (name == "srcdoc") return AttrKind::Html;
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive",  "background", "cite",   "classid", "codebase", "data",   "formaction", "href",
      "icon",   "longdesc", "manifest",   "poster", "profile", "src",      "srcset", "usemap",     "xmlns",
  };
  if (std::find(std::begin(kUrlAttrs), std::end(kUrlAttrs), name) != std::end(kUrlAttrs))
    return AttrKind::Url;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return AttrKind::Url;
  return AttrKind::None;
}

// Words after which a "/" starts a regular expression rather than a division.
bool is_regexp_keyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "break", "case",   "continue", "delete", "do",     "else", "finally", "in",   "instanceof",
      "new",   "return", "throw",    "try",    "typeof", "void", "yield",   "await"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Character references in attribute values, enough to see the quotes, "?" and "#" a browser
// will see after decoding. Unknown references stay as written.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    char32_t cp = 0;
    bool ok = true;
    if (!ref.empty() && ref[0] == '#') {
      bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) ok = false;
      for (char c : digits) {
        int d = is_digit(c)                                   ? c - '0'
                : (hex && lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10
                                                              : -1;
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
      }
      if (cp > 0x10FFFF || cp == 0) cp = util::kReplacementChar;
    } else if (ref == "amp") {
      cp = '&';
    } else if (ref == "lt") {
      cp = '<';
    } else if (ref == "gt") {
      cp = '>';
    } else if (ref == "quot") {
      cp = '"';
    } else if (ref == "apos") {
      cp = '\'';
    } else if (ref == "num") {
      cp = '#';
    } else if (ref == "quest") {
      cp = '?';
    } else if (ref == "sol") {
      cp = '/';
    } else if (ref == "colon") {
      cp = ':';
    } else {
      ok = false;
    }
    if (!ok) {
      out.push_back(s[i++]);
      continue;
    }
    util::utf8_append(out, cp);
    i = semi + 1;
  }
  return out;
}

Context tag_context(Element e) {
  Context c;
  c.state = State::Tag;
  c.element = e;
  return c;
}

Context value_context(AttrKind kind, Delim delim, Element e) {
  Context c;
  c.delim = delim;
  c.element = e;
  c.attr = kind;
  switch (kind) {
    case AttrKind::Url:
      c.state = State::Url;
      break;
    case AttrKind::Script:
      c.state = State::Js;
      break;
    case AttrKind::Style:
      c.state = State::Css;
      break;
    case AttrKind::None:
    case AttrKind::Html:
      c.state = State::Attr;
      break;
  }
  return c;
}

Context content_context(Element e) {
  Context c;
  c.element = e;
  switch (e) {
    case Element::Script:
      c.state = State::Js;
      break;
    case Element::Style:
      c.state = State::Css;
      break;
    case Element::Textarea:
    case Element::Title:
      c.state = State::RCData;
      break;
    case Element::None:
      c.state = State::Text;
      break;
  }
  return c;
}

// Where "</name" (followed by a delimiter) starts in s, from `from` on.
size_t find_end_tag(std::string_view s, size_t from, std::string_view name) {
  for (size_t k = s.find('<', from); k != std::string_view::npos; k = s.find('<', k + 1)) {
    if (k + 1 < s.size() && s[k + 1] == '/' && starts_with_ci(s, k + 2, name)) {
      size_t after = k + 2 + name.size();
      if (after == s.size() || is_space(s[after]) || s[after] == '>' || s[after] == '/') return k;
    }
  }
  return std::string_view::npos;
}

bool is_script_like(State s) {
  return s == State::Js || s == State::JsDqStr || s == State::JsSqStr || s == State::JsTmplStr ||
         s == State::JsRegexp || s == State::JsLineCmt || s == State::JsBlockCmt;
}

bool is_style_like(State s) {
  return s == State::Css || s == State::CssDqStr || s == State::CssSqStr || s == State::CssBlockCmt ||
         (s == State::Url);
}

// Consumes JavaScript, CSS and URL text; the whole of `s` is code of the current context.
Result<void> advance_code(Context& c, std::string_view s) {
  size_t j = 0;
  const size_t n = s.size();
  while (j < n) {
    switch (c.state) {
      case State::Url: {
        size_t end = n;
        char close = c.css_url == CssUrl::Unquoted      ? ')'
                     : c.css_url == CssUrl::DoubleQuote ? '"'
                     : c.css_url == CssUrl::SingleQuote ? '\''
                                                        : '\0';
        if (close != '\0') end = std::min(n, s.find(close, j));
        std::string_view part = s.substr(j, end - j);
        if (part.find_first_of("?#") != std::string_view::npos) {
          c.url = UrlPart::QueryOrFrag;
        } else if (!part.empty() && c.url == UrlPart::None) {
          c.url = UrlPart::PreQuery;
        }
        j = end;
        if (end < n) {  // the url(...) ends
          c.state = State::Css;
          c.url = UrlPart::None;
          c.css_url = CssUrl::None;
          ++j;
        }
        break;
      }
      case State::Js: {
        char ch = s[j];
        if (is_space(ch)) {
          ++j;
        } else if (ch == '"' || ch == '\'' || ch == '`') {
          c.state = ch == '"' ? State::JsDqStr : ch == '\'' ? State::JsSqStr : State::JsTmplStr;
          ++j;
        } else if (ch == '/') {
          char nx = j + 1 < n ? s[j + 1] : '\0';
          if (nx == '/') {
            c.state = State::JsLineCmt;
            j += 2;
          } else if (nx == '*') {
            c.state = State::JsBlockCmt;
            j += 2;
          } else if (c.js == JsCtx::Regexp) {
            c.state = State::JsRegexp;
            ++j;
          } else if (c.js == JsCtx::DivOp) {
            c.js = JsCtx::Regexp;
            ++j;
          } else {
            return fail("'/' could start a division or a regular expression: " +
                        std::string(s.substr(j, 10)));
          }
        } else if (is_js_ident(ch) || (ch == '.' && j + 1 < n && is_digit(s[j + 1]))) {
          size_t k = j + 1;
          while (k < n && (is_js_ident(s[k]) || s[k] == '.')) ++k;
          c.js = is_regexp_keyword(s.substr(j, k - j)) ? JsCtx::Regexp : JsCtx::DivOp;
          j = k;
        } else if (ch == ')' || ch == ']') {
          c.js = JsCtx::DivOp;
          ++j;
        } else if ((ch == '+' || ch == '-') && j + 1 < n && s[j + 1] == ch) {
          c.js = JsCtx::DivOp;
          j += 2;
        } else {
          c.js = JsCtx::Regexp;
          ++j;
        }
        break;
      }
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTmplStr: {
        char quote = c.state == State::JsDqStr ? '"' : c.state == State::JsSqStr ? '\'' : '`';
        size_t k = j;
        while (k < n && s[k] != quote) k += s[k] == '\\' ? 2 : 1;
        if (k >= n) {
          j = n;
        } else {
          c.state = State::Js;
          c.js = JsCtx::DivOp;
          j = k + 1;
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
        if (k >= n) {
          j = n;
        } else {
          c.state = State::Js;
          c.js = JsCtx::DivOp;
          j = k + 1;
        }
        break;
      }
      case State::JsLineCmt: {
        size_t k = s.find_first_of("\n\r", j);
        if (k == std::string_view::npos) {
          j = n;
        } else {
          c.state = State::Js;
          j = k + 1;
        }
        break;
      }
      case State::JsBlockCmt:
      case State::CssBlockCmt: {
        size_t k = s.find("*/", j);
        if (k == std::string_view::npos) {
          j = n;
        } else {
          c.state = c.state == State::JsBlockCmt ? State::Js : State::Css;
          j = k + 2;
        }
        break;
      }
      case State::Css: {
        char ch = s[j];
        if (ch == '/' && j + 1 < n && s[j + 1] == '*') {
          c.state = State::CssBlockCmt;
          j += 2;
        } else if (ch == '"' || ch == '\'') {
          c.state = ch == '"' ? State::CssDqStr : State::CssSqStr;
          ++j;
        } else if (starts_with_ci(s, j, "url(") && (j == 0 || !(is_js_ident(s[j - 1]) || s[j - 1] == '-'))) {
          j += 4;
          while (j < n && is_space(s[j])) ++j;
          c.state = State::Url;
          c.url = UrlPart::None;
          if (j < n && (s[j] == '"' || s[j] == '\'')) {
            c.css_url = s[j] == '"' ? CssUrl::DoubleQuote : CssUrl::SingleQuote;
            ++j;
          } else {
            c.css_url = CssUrl::Unquoted;
          }
        } else {
          ++j;
        }
        break;
      }
      case State::CssDqStr:
      case State::CssSqStr: {
        char quote = c.state == State::CssDqStr ? '"' : '\'';
        size_t k = j;
        while (k < n && s[k] != quote && s[k] != '\n') k += s[k] == '\\' ? 2 : 1;
        if (k >= n) {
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

// Reads a tag name at s[i], moving to the tag context.
void read_tag_name(Context& c, std::string_view s, size_t& i, bool end_tag) {
  size_t k = i;
  while (k < s.size() && is_tag_name_char(s[k])) ++k;
  Element e = end_tag ? Element::None : element_by_name(s.substr(i, k - i));
  c = tag_context(e);
  i = k;
}

}  // namespace

Result<Context> advance(Context c, std::string_view s, std::string* stripped, bool* changed) {
  size_t i = 0;
  const size_t n = s.size();
  // Start of the text still to keep, or npos while inside a stripped HTML comment.
  size_t keep = c.state == State::HtmlCmt ? std::string_view::npos : 0;
  if (c.state == State::HtmlCmt && changed && n > 0) *changed = true;
  while (i < n) {
    switch (c.state) {
      case State::Text: {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
          i = n;
          break;
        }
        i = lt + 1;
        if (s.compare(lt, 4, "<!--") == 0) {
          if (stripped && keep != std::string_view::npos) stripped->append(s.substr(keep, lt - keep));
          if (changed) *changed = true;
          keep = std::string_view::npos;
          c = Context{};
          c.state = State::HtmlCmt;
          i = lt + 4;
        } else if (i == n) {
          c = Context{};
          c.state = State::TagName;
        } else if (s[i] == '/') {
          if (i + 1 == n) {
            c = Context{};
            c.state = State::TagName;
            c.end_tag = true;
            i = n;
          } else if (is_letter(s[i + 1])) {
            ++i;
            read_tag_name(c, s, i, true);
          }
        } else if (is_letter(s[i])) {
          read_tag_name(c, s, i, false);
        }
        break;
      }
      case State::TagName: {
        bool end_tag = c.end_tag;
        if (!end_tag && s[i] == '/') {
          end_tag = true;
          ++i;
        }
        if (i < n && is_letter(s[i])) {
          read_tag_name(c, s, i, end_tag);
        } else {
          c = Context{};  // "<" that starts no tag
        }
        break;
      }
      case State::RCData: {
        size_t k = find_end_tag(s, i, element_name(c.element));
        if (k == std::string_view::npos) {
          i = n;
        } else {
          i = k + 2 + element_name(c.element).size();
          c = tag_context(Element::None);
        }
        break;
      }
      case State::Tag: {
        while (i < n && is_space(s[i])) ++i;
        if (i == n) break;
        char ch = s[i];
        if (ch == '>') {
          ++i;
          c = content_context(c.element);
        } else if (ch == '/') {
          ++i;
          c.attr = AttrKind::None;
        } else if (ch == '=') {
          ++i;
          Element e = c.element;
          AttrKind kind = c.attr;
          c = Context{};
          c.state = State::BeforeValue;
          c.element = e;
          c.attr = kind;
        } else {
          size_t k = i;
          while (k < n && !is_space(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '/') ++k;
          c.attr = attr_kind(s.substr(i, k - i));
          i = k;
        }
        break;
      }
      case State::BeforeValue: {
        while (i < n && is_space(s[i])) ++i;
        if (i == n) break;
        char ch = s[i];
        if (ch == '"' || ch == '\'') {
          c = value_context(c.attr, ch == '"' ? Delim::DoubleQuote : Delim::SingleQuote, c.element);
          ++i;
        } else if (ch == '>') {
          c = tag_context(c.element);
        } else {
          c = value_context(c.attr, Delim::Unquoted, c.element);
        }
        break;
      }
      case State::HtmlCmt: {
        size_t k = s.find("-->", i);
        if (k == std::string_view::npos) {
          i = n;
        } else {
          i = k + 3;
          keep = i;
          c = Context{};
        }
        break;
      }
      default: {
        if (c.delim != Delim::None) {
          // Inside an attribute value: find where it ends, then read the decoded value as code.
          size_t end;
          if (c.delim == Delim::DoubleQuote) {
            end = s.find('"', i);
          } else if (c.delim == Delim::SingleQuote) {
            end = s.find('\'', i);
          } else {
            end = i;
            while (end < n && !is_space(s[end]) && s[end] != '>') ++end;
            if (end == n) end = std::string_view::npos;
          }
          std::string_view value = s.substr(i, end == std::string_view::npos ? n - i : end - i);
          if (c.state != State::Attr) {
            if (auto r = advance_code(c, decode_entities(value)); !r) return std::unexpected(r.error());
          }
          if (end == std::string_view::npos) {
            i = n;
          } else {
            i = c.delim == Delim::Unquoted ? end : end + 1;
            c = tag_context(c.element);
          }
          break;
        }
        // Content of <script> or <style>: code up to the end tag.
        std::string_view name = element_name(c.element);
        if (name.empty() || !(is_script_like(c.state) || is_style_like(c.state)))
          return fail("internal: unexpected context " + c.describe());
        size_t k = find_end_tag(s, i, name);
        std::string_view code = s.substr(i, k == std::string_view::npos ? n - i : k - i);
        if (auto r = advance_code(c, code); !r) return std::unexpected(r.error());
        if (k == std::string_view::npos) {
          i = n;
        } else {
          i = k + 2 + name.size();
          c = tag_context(Element::None);
        }
        break;
      }
    }
  }
  if (stripped && keep != std::string_view::npos && keep < n) stripped->append(s.substr(keep));
  return c;
}

Result<Context> join(const Context& a, const Context& b) {
  if (a == b) return a;
  if (a.state == State::Tag && b.state == State::Tag && a.element == b.element) {
    // A branch that wrote a valueless attribute (<input {{if .On}}checked{{end}}>) meets one that
    // wrote nothing: both sit between attributes.
    if (a.attr == AttrKind::None) return b;
    if (b.attr == AttrKind::None) return a;
  }
  Context x = a, y = b;
  x.url = y.url = UrlPart::Unknown;
  if (x == y) return x;
  x = a, y = b;
  x.js = y.js = JsCtx::Unknown;
  if (x == y) return x;
  return fail("branches end in different contexts: " + a.describe() + " and " + b.describe());
}

std::string Context::describe() const {
  static constexpr std::string_view kStates[] = {
      "HTML text",
      "RCDATA",
      "tag name",
      "tag",
      "before attribute value",
      "attribute value",
      "URL",
      "JS",
      "JS double-quoted string",
      "JS single-quoted string",
      "JS template literal",
      "JS regexp",
      "JS line comment",
      "JS block comment",
      "CSS",
      "CSS double-quoted string",
      "CSS single-quoted string",
      "CSS comment",
      "HTML comment",
  };
  std::string out = "{";
  out += kStates[static_cast<size_t>(state)];
  if (delim == Delim::DoubleQuote) out += ", double-quoted attribute";
  if (delim == Delim::SingleQuote) out += ", single-quoted attribute";
  if (delim == Delim::Unquoted) out += ", unquoted attribute";
  if (element != Element::None) out += ", <" + std::string(element_name(element)) + ">";
  if (attr == AttrKind::Url && state == State::Tag) out += ", after URL attribute name";
  if (attr == AttrKind::Script && state == State::Tag) out += ", after event attribute name";
  if (attr == AttrKind::Style && state == State::Tag) out += ", after style attribute name";
  if (state == State::Url) {
    if (url == UrlPart::PreQuery) out += ", in path";
    if (url == UrlPart::QueryOrFrag) out += ", in query or fragment";
    if (url == UrlPart::Unknown) out += ", ambiguous URL part";
  }
  if (state == State::Js) {
    if (js == JsCtx::DivOp) out += ", after expression";
    if (js == JsCtx::Unknown) out += ", ambiguous \"/\"";
  }
  out += "}";
  return out;
}

}  // namespace zb::tmpl::detail
