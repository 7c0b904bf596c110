#include "tmpl/context.h"

#include <algorithm>

#include "tmpl/chars.h"
#include "tmpl/code.h"
#include "util/char_refs.h"
#include "util/strings.h"

namespace zb::tmpl::detail {

using util::decode_attr_char_refs;
using util::ends_in_char_ref;

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The end tag that closes the content of e ("" for none).
std::string_view element_name(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
    case Element::SvgStyle:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    case Element::Xmp:
      return "xmp";
    case Element::Iframe:
      return "iframe";
    case Element::Noembed:
      return "noembed";
    case Element::Noframes:
      return "noframes";
    default:
      break;
  }
  return "";
}

// A context in state s that keeps only what lasts for the whole document.
Context fresh(const Context& from, State s) {
  Context c;
  c.state = s;
  c.foreign = from.foreign;
  return c;
}

Context tag_context(const Context& from, Element e, bool end_tag) {
  Context c = fresh(from, State::Tag);
  c.element = e;
  c.end_tag = end_tag;
  return c;
}

// Back between the attributes of the start tag we are in, keeping what its attributes said.
Context back_to_tag(const Context& from) {
  Context c = tag_context(from, from.element, from.end_tag);
  c.tag_facts = from.tag_facts;
  return c;
}

// --- Foreign content -------------------------------------------------------------------------

Result<void> push_frame(Foreign& f, Foreign::Frame frame) {
  if (f.depth >= Foreign::kMaxDepth) return fail("<svg>, <math> and their HTML islands nested too deeply");
  f.frames |= static_cast<uint32_t>(frame) << (3 * f.depth);
  ++f.depth;
  return {};
}

void pop_frame(Foreign& f) {
  if (f.depth == 0) return;
  --f.depth;
  f.frames &= ~(uint32_t{7} << (3 * f.depth));
}

// HTML start tags that end foreign content: the parser closes the SVG or MathML elements up to
// the nearest HTML island.
bool is_breakout(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
      "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
      "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
      "small", "span",  "strong",     "strike", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

void break_out(Foreign& f) {
  while (f.foreign()) pop_frame(f);
}

bool is_integration_name(std::string_view n, bool svg) {
  return svg ? one_of(n, {"foreignobject", "desc", "title"}) : one_of(n, {"mi", "mo", "mn", "ms", "mtext"});
}

// </svg> or </math> in foreign content closes the nearest open element of that name.
void close_named(Foreign& f, bool svg_name) {
  for (int d = f.depth; d > 0; --d) {
    auto frame = static_cast<Foreign::Frame>((f.frames >> (3 * (d - 1))) & 7);
    if (frame == Foreign::Integration) return;
    bool named_svg = frame == Foreign::SvgSvg || frame == Foreign::MathSvg;
    if (named_svg == svg_name) {
      while (f.depth >= d) pop_frame(f);
      return;
    }
  }
}

bool is_animation(std::string_view n) {
  return one_of(n, {"animate", "set", "animatemotion", "animatetransform", "animatecolor"});
}

// The element a start tag opens, as far as it matters here; leaves foreign content first when
// the tag is one that ends it.
Result<Element> start_element(Context& c, std::string_view raw) {
  std::string n = util::to_lower(raw);
  if (c.foreign.foreign()) {
    if (n == "font")
      return fail(
          "<font> inside <svg> or <math>: whether it ends the foreign content depends on its attributes");
    if (is_breakout(n)) {
      break_out(c.foreign);
    } else {
      bool svg = c.foreign.svg();
      if (!svg && n == "annotation-xml")
        return fail("<annotation-xml> inside <math>: whether it holds HTML depends on its encoding");
      if (is_integration_name(n, svg)) return Element::Integration;
      if (n == "svg") return Element::Svg;
      if (n == "math") return Element::Math;
      if (n == "script") return Element::Script;
      if (n == "style" && svg) return Element::SvgStyle;
      if (is_animation(n)) return Element::Animate;
      return Element::None;  // title, textarea, MathML's style, ... are plain elements here
    }
  }
  static constexpr std::pair<std::string_view, Element> kElements[] = {
      {"script", Element::Script},   {"style", Element::Style},       {"textarea", Element::Textarea},
      {"title", Element::Title},     {"xmp", Element::Xmp},           {"iframe", Element::Iframe},
      {"noembed", Element::Noembed}, {"noframes", Element::Noframes}, {"plaintext", Element::Plaintext},
      {"pre", Element::Pre},         {"listing", Element::Pre},       {"svg", Element::Svg},
      {"math", Element::Math},       {"base", Element::Base},         {"link", Element::Link},
      {"meta", Element::Meta},       {"object", Element::Object},     {"embed", Element::Embed},
      {"frame", Element::Frame},
  };
  for (const auto& [name, e] : kElements)
    if (n == name) return e;
  if (is_animation(n)) return Element::Animate;
  return Element::None;
}

void end_element(Context& c, std::string_view raw) {
  std::string n = util::to_lower(raw);
  Foreign& f = c.foreign;
  if (f.foreign()) {
    if (n == "svg" || n == "math") {
      close_named(f, n == "svg");
    } else if (n == "br" || n == "p") {
      break_out(f);
    }
  } else if (f.depth > 0) {  // in an HTML island of foreign content
    bool svg_island = f.depth >= 2 && [&] {
      auto outer = static_cast<Foreign::Frame>((f.frames >> (3 * (f.depth - 2))) & 7);
      return outer == Foreign::SvgSvg || outer == Foreign::SvgMath;
    }();
    if (is_integration_name(n, svg_island)) {
      pop_frame(f);
    } else if (n == "svg" || n == "math") {
      pop_frame(f);
      close_named(f, n == "svg");
    }
  }
}

// --- Attributes ------------------------------------------------------------------------------

// Event-handler attributes of HTML and SVG, also old and vendor-prefixed ones, without "on"
// and each between spaces.
constexpr std::string_view kEvents =
    " abort activate afterprint afterscriptexecute animationcancel animationend animationiteration "
    "animationstart appinstalled auxclick beforeactivate beforecopy beforecut beforedeactivate "
    "beforeinput beforematch beforepaste beforeprint beforescriptexecute beforetoggle beforeunload "
    "beforexrselect begin blur bounce cancel canplay canplaythrough change click close command "
    "compositionend compositionstart compositionupdate contentvisibilityautostatechange contextlost "
    "contextmenu contextrestored copy cuechange cut dblclick deactivate devicemotion "
    "deviceorientation deviceorientationabsolute drag dragend dragenter dragexit dragleave dragover "
    "dragstart drop durationchange emptied encrypted end ended error finish focus focusin focusout "
    "formdata fullscreenchange fullscreenerror gesturechange gestureend gesturestart "
    "gotpointercapture hashchange input invalid keydown keypress keyup languagechange load "
    "loadeddata loadedmetadata loadend loadstart lostpointercapture message messageerror mousedown "
    "mouseenter mouseleave mousemove mouseout mouseover mouseup mousewheel mozfullscreenchange "
    "mozfullscreenerror offline online orientationchange overscroll pagehide pagereveal pageshow "
    "pageswap paste pause play playing pointercancel pointerdown pointerenter pointerleave "
    "pointerlockchange pointerlockerror pointermove pointerout pointerover pointerrawupdate "
    "pointerup popstate progress ratechange readystatechange rejectionhandled repeat reset resize "
    "scroll scrollend scrollsnapchange scrollsnapchanging search securitypolicyviolation seeked "
    "seeking select selectionchange selectstart show slotchange stalled start storage submit "
    "suspend timeupdate toggle touchcancel touchend touchmove touchstart transitioncancel "
    "transitionend transitionrun transitionstart unhandledrejection unload volumechange waiting "
    "webkitanimationend webkitanimationiteration webkitanimationstart webkitfullscreenchange "
    "webkitfullscreenerror webkitmouseforcechanged webkitmouseforcedown webkitmouseforceup "
    "webkitmouseforcewillbegin webkitplaybacktargetavailabilitychanged webkittransitionend wheel "
    "zoom ";

// The attributes whose value is the address of code or a document the element loads, and the
// literal ones that decide how its content or another attribute is read.
AttrKind element_attr_kind(std::string_view name, const Context& c) {
  switch (c.element) {
    case Element::Script:
      if (name == "src" || name == "href") return AttrKind::ResourceUrl;  // href: SVG's script
      if (name == "type") return AttrKind::Keyword;
      break;
    case Element::Base:
      if (name == "href") return AttrKind::ResourceUrl;
      break;
    case Element::Link:
      if (name == "rel") return AttrKind::Keyword;
      // Before its rel is known, a link may be a style sheet.
      if (name == "href")
        return (c.tag_facts & kRelSeen) && !(c.tag_facts & kRelLoads) ? AttrKind::Url : AttrKind::ResourceUrl;
      break;
    case Element::Meta:
      if (name == "http-equiv") return AttrKind::Keyword;
      if (name == "content")
        return c.tag_facts & kEquivRefresh ? AttrKind::Refresh
               : c.tag_facts & kEquivSeen  ? AttrKind::None
                                           : AttrKind::MetaContent;
      break;
    case Element::Iframe:
    case Element::Frame:
    case Element::Embed:
      if (name == "src") return AttrKind::ResourceUrl;
      break;
    case Element::Object:
      if (name == "data" || name == "codebase") return AttrKind::ResourceUrl;
      break;
    default:
      break;
  }
  return AttrKind::None;
}

AttrKind attr_kind(std::string_view raw, const Context& c) {
  const Element e = c.element;
  std::string name = util::to_lower(raw);
  // data-* attributes are the page's own: their names say nothing about URLs, scripts or styles.
  if (name.starts_with("data-")) return AttrKind::None;
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.compare(0, colon, "xmlns") == 0) return AttrKind::Url;
    name.erase(0, colon + 1);
  }
  if (name.starts_with("on")) {
    std::string event = " " + name.substr(2) + " ";
    return kEvents.find(event) != std::string_view::npos ? AttrKind::Script : AttrKind::OtherOn;
  }
  if (name == "style") return AttrKind::Style;
  if (name == "srcdoc") return AttrKind::Html;
  if (AttrKind k = element_attr_kind(name, c); k != AttrKind::None) return k;
  if (e == Element::Animate) {
    // These set the attribute that attributeName names, which may be a link's href.
    if (name == "values") return AttrKind::UrlList;
    if (name == "to" || name == "from" || name == "by") return AttrKind::Url;
  }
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

Context value_context(const Context& from, Delim delim) {
  Context c = fresh(from, State::Attr);
  c.delim = delim;
  c.element = from.element;
  c.attr = from.attr;
  c.end_tag = from.end_tag;
  c.tag_facts = from.tag_facts;
  switch (c.attr) {
    case AttrKind::Url:
    case AttrKind::UrlList:
    case AttrKind::ResourceUrl:
      c.state = State::Url;
      break;
    case AttrKind::Script:
      c.state = State::Js;
      c.js_line_start = true;
      break;
    case AttrKind::Style:
      c.state = State::Css;
      break;
    case AttrKind::None:
    case AttrKind::Html:
    case AttrKind::OtherOn:
    case AttrKind::Keyword:
    case AttrKind::Refresh:
    case AttrKind::MetaContent:
      break;
  }
  return c;
}

// One more character of a Keyword attribute's decoded value.
void keyword_char(Context& c, char ch) {
  if (c.keyword_len == Context::kKeywordLong) return;
  if (is_space(ch)) {
    if (c.keyword_len == 0 || c.keyword[c.keyword_len - 1] == ' ') return;
    ch = ' ';
  }
  if (c.keyword_len == c.keyword.size()) {
    c.keyword_len = Context::kKeywordLong;
    return;
  }
  c.keyword[c.keyword_len++] = lower(ch);
}

// The end of a Keyword attribute's value: what it says about the element. Each fact, once
// set, stays for the tag: where a browser reads only the first of two such attributes, the
// engine reads the stricter of them.
Result<void> end_keyword(Context& c) {
  const bool long_value = c.keyword_len == Context::kKeywordLong;
  std::string v = long_value ? std::string() : std::string(c.keyword.data(), c.keyword_len);
  if (v.ends_with(' ')) v.pop_back();
  c.keyword = {};
  c.keyword_len = 0;
  switch (c.element) {
    case Element::Script:
      if (v == "importmap" || v == "speculationrules") c.tag_facts |= kTypeAddresses;
      break;
    case Element::Link:
      c.tag_facts |= kRelSeen;
      if (long_value) c.tag_facts |= kRelLoads;
      for (const std::string& word : util::split(v, " "))
        if (one_of(word, {"stylesheet", "import", "modulepreload", "preload"})) c.tag_facts |= kRelLoads;
      break;
    case Element::Meta:
      c.tag_facts |= kEquivSeen;
      if (v == "refresh") {
        if (c.tag_facts & kDynContent)
          return fail(
              "<meta http-equiv=\"refresh\"> after a content attribute that holds a value: write "
              "http-equiv first");
        c.tag_facts |= kEquivRefresh;
      }
      break;
    default:
      break;
  }
  return {};
}

// --- Element content -------------------------------------------------------------------------

Context content_context(const Context& from, Element e) {
  Context c = fresh(from, State::Text);
  c.element = e;
  switch (e) {
    case Element::Script:
      c.state = State::Js;
      c.js_line_start = true;
      break;
    case Element::Style:
    case Element::SvgStyle:
      c.state = State::Css;
      break;
    case Element::Textarea:
      c.state = State::RCData;
      c.lf_start = true;
      break;
    case Element::Title:
    case Element::Xmp:
    case Element::Iframe:
    case Element::Noembed:
    case Element::Noframes:
    case Element::Plaintext:
      c.state = State::RCData;
      break;
    case Element::Pre:
      c.element = Element::None;
      c.lf_start = true;
      break;
    default:
      c.element = Element::None;
      break;
  }
  return c;
}

// The ">" of a start tag (self-closing when written "/>").
Result<void> close_start_tag(Context& c, bool self_closing) {
  const Element e = c.element;
  Foreign f = c.foreign;
  const bool was_foreign = f.foreign();
  if (!self_closing) {
    Result<void> r;
    if (e == Element::Svg) r = push_frame(f, !was_foreign || f.svg() ? Foreign::SvgSvg : Foreign::MathSvg);
    if (e == Element::Math) r = push_frame(f, was_foreign && f.svg() ? Foreign::SvgMath : Foreign::MathMath);
    if (e == Element::Integration) r = push_frame(f, Foreign::Integration);
    if (!r) return r;
  }
  Context base = c;
  base.foreign = f;
  if (was_foreign) {
    // Foreign elements hold markup, whatever their name; an SVG script still runs and an SVG
    // style sheet still applies.
    bool code = !self_closing && (e == Element::Script || e == Element::SvgStyle);
    c = content_context(base, code ? e : Element::None);
  } else {
    c = content_context(base, e);  // HTML ignores "/>" on elements that have content
  }
  if (c.element == Element::Script) c.addresses = base.tag_facts & kTypeAddresses;
  return {};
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

// How many characters of "</name" the end of `tail` holds (0 if none).
uint8_t end_tag_prefix(std::string_view tail, std::string_view name) {
  std::string want = "</" + std::string(name);
  for (size_t len = std::min(want.size(), tail.size()); len > 0; --len)
    if (starts_with_ci(tail, tail.size() - len, std::string_view(want).substr(0, len)))
      return static_cast<uint8_t>(len);
  return 0;
}

// "<script" followed by a delimiter (or by the end of the text) at s[k].
bool script_open_at(std::string_view s, size_t k) {
  if (!starts_with_ci(s, k, "<script")) return false;
  size_t after = k + 7;
  return after == s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>';
}

// The script or style sheet of an SVG or MathML element is parsed as markup: a tag or a
// character reference inside it would be read differently than in HTML. `open` says the text
// ends inside the body, where more text may follow.
Result<void> check_markup_code(std::string_view body, bool open, std::string_view element) {
  bool ref = false;
  for (size_t k = body.find('&'); k != std::string_view::npos && !ref; k = body.find('&', k + 1))
    ref = k + 1 < body.size() && (is_letter(body[k + 1]) || is_digit(body[k + 1]) || body[k + 1] == '#');
  if (ref || body.find('<') != std::string_view::npos || (open && ends_in_char_ref(body)))
    return fail("\"&\" or \"<\" in a <" + std::string(element) +
                "> inside <svg> or <math>: its text is read as markup there");
  return {};
}

// Follows the tokenizer through "<!--" ... "-->" in a script body. Inside them "<script" would
// make the browser skip the next "</script>", so the script would run on past where we see it
// end: that is refused.
Result<void> check_script_body(Context& c, std::string_view body, bool open) {
  if (c.foreign.foreign()) return check_markup_code(body, open, "script");
  size_t p = 0;
  while (p < body.size()) {
    if (!c.script_escaped) {
      size_t open = body.find("<!--", p);
      if (open == std::string_view::npos) break;
      c.script_escaped = true;
      p = open + 2;  // "<!-->" closes right away
      continue;
    }
    size_t close = body.find("-->", p);
    for (size_t k = body.find('<', p); k != std::string_view::npos && k < close; k = body.find('<', k + 1))
      if (script_open_at(body, k))
        return fail(
            "\"<script\" after \"<!--\" in a script body: the browser would not end the script at "
            "its </script>");
    if (close == std::string_view::npos) break;
    c.script_escaped = false;
    p = close + 3;
  }
  return {};
}

// --- Markup ----------------------------------------------------------------------------------

// Reads a tag name at s[i], moving to the tag context.
Result<void> read_tag_name(Context& c, std::string_view s, size_t& i, bool end_tag) {
  size_t k = i;
  while (k < s.size() && !is_space(s[k]) && s[k] != '/' && s[k] != '>') ++k;
  std::string_view name = s.substr(i, k - i);
  Element e = Element::None;
  if (end_tag) {
    end_element(c, name);
  } else {
    auto r = start_element(c, name);
    if (!r) return std::unexpected(r.error());
    e = *r;
  }
  c = tag_context(c, e, end_tag);
  if (k == s.size()) c.split = Split::TagName;
  i = k;
  return {};
}

// Text after template syntax that would run on with what the text before left unfinished.
Result<void> continue_split(const Context& c, std::string_view s) {
  char first = s.front();
  switch (c.split) {
    case Split::None:
      return {};
    case Split::TagName:
    case Split::AttrName:
      if (is_space(first) || first == '/' || first == '>' || (c.split == Split::AttrName && first == '='))
        return {};
      return fail(std::string(c.split == Split::TagName ? "a tag name" : "an attribute name") +
                  " continues after template syntax (a comment, a branch or trimmed space inside a name)");
    case Split::EndTag: {
      std::string_view name = element_name(c.element);
      std::string joined = ("</" + std::string(name)).substr(0, c.split_len);
      joined.append(s.substr(0, name.size() + 3));
      if (find_end_tag(joined, 0, name) == 0)
        return fail("the end tag </" + std::string(name) + "> is split by template syntax");
      return {};
    }
    case Split::CharRef:
      if (is_letter(first) || is_digit(first) || first == '#' || first == ';')
        return fail("a character reference in an attribute value is split by template syntax");
      return {};
    case Split::TmplDollar:
      if (first == '{') return fail("\"${\" of a template literal is split by template syntax");
      return {};
    case Split::Name: {
      bool css = c.state == State::Css;
      if (css ? is_letter(first) || is_digit(first) || first == '-' || first == '_' || first == '\\' ||
                    first == '(' || static_cast<unsigned char>(first) >= 0x80
              : js_name_char(s, 0))
        return fail(
            std::string(css ? "a CSS" : "a JavaScript") +
            " name continues after template syntax (a comment, a branch or trimmed space inside a name)");
      return {};
    }
  }
  return {};
}

// The text at s[i] follows "<" (end_tag false) or "</" (end_tag true).
Result<void> after_lt(Context& c, std::string_view s, size_t& i, bool end_tag) {
  const size_t n = s.size();
  if (!end_tag) {
    if (s[i] == '/') {
      if (i + 1 == n) {
        c = fresh(c, State::TagName);
        c.end_tag = true;
        i = n;
        return {};
      }
      ++i;
      end_tag = true;
    } else if (s[i] == '!') {
      std::string_view decl = s.substr(i - 1);  // from "<"
      bool cdata = c.foreign.foreign();
      if ((decl.size() < 4 && std::string_view("<!--").starts_with(decl)) ||
          (cdata && decl.size() < 9 && std::string_view("<![CDATA[").starts_with(decl)))
        return fail("a markup declaration (\"<!\") is split by template syntax");
      if (cdata && decl.starts_with("<![CDATA[")) {
        c = fresh(c, State::CData);
        i += 8;
      } else {
        c = fresh(c, State::BogusCmt);
        ++i;
      }
      return {};
    } else if (s[i] == '?') {
      c = fresh(c, State::BogusCmt);
      ++i;
      return {};
    } else if (is_letter(s[i])) {
      return read_tag_name(c, s, i, false);
    } else {
      c = fresh(c, State::Text);  // a "<" that starts nothing
      return {};
    }
  }
  if (is_letter(s[i])) return read_tag_name(c, s, i, true);
  if (s[i] == '>') {
    c = fresh(c, State::Text);  // "</>" is dropped
    ++i;
  } else {
    c = fresh(c, State::BogusCmt);
  }
  return {};
}

}  // namespace

Result<Context> advance(Context c, std::string_view s, std::string* stripped, bool* changed) {
  const size_t n = s.size();
  if (n == 0) return c;
  if (auto r = continue_split(c, s); !r) return std::unexpected(r.error());
  std::string carried;  // the start of an end tag the text before ended with
  if (c.split == Split::EndTag)
    carried = ("</" + std::string(element_name(c.element))).substr(0, c.split_len);
  c.split = Split::None;
  c.split_len = 0;
  c.lf_start = false;
  size_t i = 0;
  // Start of the text still to keep, or npos while inside a stripped HTML comment.
  size_t keep = c.state == State::HtmlCmt ? std::string_view::npos : 0;
  if (c.state == State::HtmlCmt && changed) *changed = true;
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
          c = fresh(c, State::HtmlCmt);
          i = lt + 4;
          // "<!-->" and "<!--->" are whole (empty) comments.
          size_t close = s.compare(i, 1, ">") == 0 ? i + 1 : s.compare(i, 2, "->") == 0 ? i + 2 : 0;
          if (close) {
            i = keep = close;
            c = fresh(c, State::Text);
          }
        } else if (i == n) {
          c = fresh(c, State::TagName);
        } else if (auto r = after_lt(c, s, i, false); !r) {
          return std::unexpected(r.error());
        }
        break;
      }
      case State::TagName: {
        if (!c.end_tag && s[i] == '!')
          return fail("a markup declaration (\"<!\") is split by template syntax");
        if (auto r = after_lt(c, s, i, c.end_tag); !r) return std::unexpected(r.error());
        break;
      }
      case State::Tag: {
        while (i < n && is_space(s[i])) ++i;
        if (i == n) break;
        char ch = s[i];
        if (ch == '>' || (ch == '/' && i + 1 < n && s[i + 1] == '>')) {
          i += ch == '>' ? 1 : 2;
          if (c.end_tag) {
            c = fresh(c, State::Text);
          } else if (auto r = close_start_tag(c, ch == '/'); !r) {
            return std::unexpected(r.error());
          }
        } else if (ch == '/') {
          ++i;
          c.attr = AttrKind::None;
        } else if (ch == '=') {
          ++i;
          Context v = fresh(c, State::BeforeValue);
          v.element = c.element;
          v.attr = c.attr;
          v.end_tag = c.end_tag;
          v.tag_facts = c.tag_facts;
          c = v;
        } else {
          size_t k = i;
          while (k < n && !is_space(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '/') ++k;
          c.attr = attr_kind(s.substr(i, k - i), c);
          if (k == n) c.split = Split::AttrName;
          i = k;
        }
        break;
      }
      case State::BeforeValue: {
        while (i < n && is_space(s[i])) ++i;
        if (i == n) break;
        char ch = s[i];
        if (ch == '"' || ch == '\'') {
          c = value_context(c, ch == '"' ? Delim::DoubleQuote : Delim::SingleQuote);
          ++i;
        } else if (ch == '>') {
          c = back_to_tag(c);
        } else {
          c = value_context(c, Delim::Unquoted);
        }
        break;
      }
      case State::HtmlCmt: {
        size_t k = s.find("--", i);
        while (k != std::string_view::npos && s.compare(k, 3, "-->") != 0 && s.compare(k, 4, "--!>") != 0)
          k = s.find("--", k + 1);
        if (k == std::string_view::npos) {
          i = n;
        } else {
          i = k + (s[k + 2] == '>' ? 3 : 4);
          keep = i;
          c = fresh(c, State::Text);
        }
        break;
      }
      case State::BogusCmt:
      case State::CData: {
        bool cdata = c.state == State::CData;
        size_t k = s.find(cdata ? "]]>" : ">", i);
        if (k == std::string_view::npos) {
          i = n;
        } else {
          i = k + (cdata ? 3 : 1);
          c = fresh(c, State::Text);
        }
        break;
      }
      default: {
        if (c.delim != Delim::None) {
          // Inside an attribute value: find where it ends, then read the decoded value.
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
          const bool read =
              c.attr == AttrKind::Html || c.attr == AttrKind::Keyword || c.attr == AttrKind::Refresh;
          if (c.state != State::Attr || read) {
            std::string decoded = decode_attr_char_refs(value);
            if (c.state == State::Attr && c.attr == AttrKind::Keyword) {
              for (char ch : decoded) keyword_char(c, ch);
            } else if (c.state == State::Attr && c.attr == AttrKind::Refresh) {
              if (auto r = advance_refresh(c, decoded); !r) return std::unexpected(r.error());
            } else if (c.attr == AttrKind::Html) {
              // srcdoc holds a document of its own: values may only go into its text.
              auto doc = advance(Context{}, decoded, nullptr, nullptr);
              if (!doc) return std::unexpected(Error("in srcdoc: " + doc.error().message));
              Context text;
              text.lf_start = doc->lf_start;
              if (*doc != text)
                return fail("srcdoc text must leave its document in HTML text, not in " + doc->describe());
            } else if (auto r = advance_code(c, decoded); !r) {
              return std::unexpected(r.error());
            }
            if (end == std::string_view::npos && ends_in_char_ref(value)) c.split = Split::CharRef;
          }
          if (end == std::string_view::npos) {
            i = n;
          } else {
            i = c.delim == Delim::Unquoted ? end : end + 1;
            if (c.attr == AttrKind::Keyword)
              if (auto r = end_keyword(c); !r) return std::unexpected(r.error());
            c = back_to_tag(c);
          }
          break;
        }
        // Content of <script>, <style> or an RCDATA or raw-text element: up to its end tag.
        std::string_view name = element_name(c.element);
        if (c.state != State::RCData && (name.empty() || c.element == Element::Plaintext))
          return fail("internal: unexpected context " + c.describe());
        const size_t body_start = i;
        size_t k = name.empty() ? std::string_view::npos : find_end_tag(s, i, name);
        std::string_view body = s.substr(i, k == std::string_view::npos ? n - i : k - i);
        const bool open = k == std::string_view::npos;
        if (c.element == Element::Script)
          if (auto r = check_script_body(c, body, open); !r) return std::unexpected(r.error());
        if (c.element == Element::SvgStyle)
          if (auto r = check_markup_code(body, open, "style"); !r) return std::unexpected(r.error());
        if (c.state != State::RCData)
          if (auto r = advance_code(c, body); !r) return std::unexpected(r.error());
        if (k == std::string_view::npos) {
          i = n;
          if (!name.empty()) {
            std::string tail = body_start == 0 ? carried + std::string(body) : std::string(body);
            c.split_len = end_tag_prefix(tail, name);
            if (c.split_len > 0) c.split = Split::EndTag;
          }
        } else {
          i = k + 2 + name.size();
          c = tag_context(c, Element::None, true);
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
  Context x = a, y = b;
  // Differences that one reading covers: a newline at a content start is kept only when both
  // agree; a possibly open "<!--" and a possible line start are assumed.
  if (x.lf_start != y.lf_start) x.lf_start = y.lf_start = false;
  if (x.script_escaped != y.script_escaped) x.script_escaped = y.script_escaped = true;
  if (x.js_line_start != y.js_line_start) x.js_line_start = y.js_line_start = true;
  // What the attributes of a start tag said, as strictly as either branch: a rel or http-equiv
  // counts as seen only when both wrote one, any other fact when one did.
  if (x.tag_facts != y.tag_facts) {
    constexpr unsigned kBoth = kRelSeen | kEquivSeen;
    const unsigned facts = ((x.tag_facts | y.tag_facts) & ~kBoth) | (x.tag_facts & y.tag_facts & kBoth);
    x.tag_facts = y.tag_facts = static_cast<uint8_t>(facts);
  }
  // A branch that ends inside a name must not be continued by the text after the branches.
  if (x.split != y.split && (x.split == Split::None || y.split == Split::None)) {
    Context& with = x.split == Split::None ? y : x;
    Context& without = x.split == Split::None ? x : y;
    without.split = with.split;
    without.split_len = with.split_len;
  }
  if (x == y) return x;
  if (x.state == State::Tag && y.state == State::Tag && x.element == y.element) {
    // A branch that wrote a valueless attribute (<input {{if .On}}checked{{end}}>) meets one that
    // wrote nothing: both sit between attributes.
    if (x.attr == AttrKind::None) return y;
    if (y.attr == AttrKind::None) return x;
  }
  auto at_start = [](UrlPart u) {
    return u == UrlPart::None || u == UrlPart::Scheme || u == UrlPart::DynScheme;
  };
  Context u = x, v = y;
  if (at_start(u.url) && at_start(v.url)) {
    u.url = v.url = std::max(u.url, v.url);
    join_schemes(u, v);
  } else {
    u.url = v.url = UrlPart::Unknown;
    start_url(u);
    start_url(v);
    u.url = v.url = UrlPart::Unknown;
  }
  if (u == v) return u;
  u = x, v = y;
  u.js = v.js = JsCtx::Unknown;
  if (u == v) return u;
  return fail("branches end in different contexts: " + a.describe() + " and " + b.describe());
}

Context after_action(Context c) {
  if (c.state == State::Js) {
    c.js = JsCtx::DivOp;
    c.js_word = JsWord::None;
    c.js_line_start = false;
  }
  if (c.state == State::Css) c.css_import = false;
  // A value ends a name as far as the text after it goes: ".item-{{.ID}}-x".
  if (c.split == Split::Name) c.split = Split::None;
  // A value in the content of a <meta> that a later http-equiv could make a refresh.
  if (c.state == State::Attr && c.attr == AttrKind::MetaContent) c.tag_facts |= kDynContent;
  // A value after a refresh's delay starts its address.
  if (c.state == State::Attr && c.attr == AttrKind::Refresh && c.refresh != RefreshPart::Inert) {
    c.state = State::Url;
    start_url(c);
  }
  const bool url_string = c.addresses && (c.state == State::JsDqStr || c.state == State::JsSqStr);
  if ((c.state == State::Url || url_string) && (c.url == UrlPart::None || c.url == UrlPart::Scheme)) {
    start_url(c);
    c.url = UrlPart::DynScheme;
  }
  return c;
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
      "bogus comment",
      "CDATA section",
  };
  std::string out = "{";
  out += kStates[static_cast<size_t>(state)];
  if (delim == Delim::DoubleQuote) out += ", double-quoted attribute";
  if (delim == Delim::SingleQuote) out += ", single-quoted attribute";
  if (delim == Delim::Unquoted) out += ", unquoted attribute";
  if (std::string_view name = element_name(element); !name.empty()) out += ", <" + std::string(name) + ">";
  if (element == Element::Plaintext) out += ", <plaintext>";
  if (attr == AttrKind::Url && state == State::Tag) out += ", after URL attribute name";
  if (attr == AttrKind::Script && state == State::Tag) out += ", after event attribute name";
  if (attr == AttrKind::Style && state == State::Tag) out += ", after style attribute name";
  if (state == State::Url) {
    if (url == UrlPart::Scheme || url == UrlPart::DynScheme) out += ", in scheme";
    if (url == UrlPart::PreQuery) out += ", in path";
    if (url == UrlPart::QueryOrFrag) out += ", in query or fragment";
    if (url == UrlPart::Unknown) out += ", ambiguous URL part";
    if (url == UrlPart::UnsafeScheme) out += ", after a javascript:, vbscript: or data: scheme";
  }
  if (state == State::Js) {
    if (js == JsCtx::DivOp) out += ", after expression";
    if (js == JsCtx::Unknown) out += ", ambiguous \"/\"";
  }
  if (js_nest.depth > 0) {
    static constexpr std::string_view kOpen[] = {"", "(", "(", "(", "[", "{", "{", "{", "${"};
    out += ", inside";
    for (int k = 0; k < js_nest.depth; ++k) out += " " + std::string(kOpen[js_nest.frames[k]]);
  }
  if (foreign.foreign()) out += foreign.svg() ? ", in <svg>" : ", in <math>";
  if (split != Split::None) out += ", cut by template syntax";
  out += "}";
  return out;
}

}  // namespace zb::tmpl::detail
