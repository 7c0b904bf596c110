/*
 * Decides whether a stored HTML fragment is refused, and with which message, from one tokenized
 * reading of it plus three text views. fragment_refusal runs the checks in the header's order:
 * control characters, forbidden or foreign tags and raw-text elements inside a select, event
 * attributes, script schemes and HTML data URLs in address attributes, then an unfinished ending.
 * Each token check is paired with a regular-expression pass over check_views, so a pattern refused
 * as markup is also refused as plain words. With script_code_free, examined_text drops the inline
 * script texts before the views are built and decoded_control skips them; the other token checks
 * look only at tags.
 */
#include "public/html_checks.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "util/char_refs.h"
#include "util/strings.h"

namespace zb::pub {

namespace {

using util::HtmlText;
using util::HtmlToken;
using util::HtmlTokenKind;

// Stand-ins for the "<" and ">" of the given text while its references are decoded; bytes a
// stored HTML text has no use for (a text holding them reads them as "<" and ">", which can only
// refuse more).
constexpr char kLt = '\x01';
constexpr char kGt = '\x02';

// Tab, LF, FF and CR pass as whitespace; every other C0 byte and DEL is refused. Only single bytes
// are tested, so bytes 0x80 and above never count.
bool is_control(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

bool is_tag(const HtmlToken& t) {
  return t.kind == HtmlTokenKind::StartTag || t.kind == HtmlTokenKind::EndTag;
}

// The script code the footer keeps out of the rules.
bool unexamined(const HtmlToken& t, const FragmentOptions& o) {
  return o.script_code_free && t.kind == HtmlTokenKind::Text && t.text == HtmlText::Script;
}

// The text with the unexamined code left out (the script tags around it stay).
std::string examined_text(std::string_view html, const util::HtmlReading& reading, const FragmentOptions& o) {
  // Without the footer option the whole text is examined unchanged.
  if (!o.script_code_free) return std::string(html);
  std::string out;
  size_t from = 0;
  // Relies on tokens arriving in source order, each begin at or after the previous end. Example:
  // "a<script>x()</script>b", whose script text token covers "x()", becomes "a<script></script>b".
  for (const auto& t : reading.tokens) {
    if (!unexamined(t, o)) continue;
    out.append(html.substr(from, t.begin - from));
    from = t.end;
  }
  // std::min keeps substr from throwing when the last skipped token ends past the text.
  out.append(html.substr(std::min(from, html.size())));
  return out;
}

// Empty names are never forbidden, and kept exempts only names that are also in kActiveTags.
// Matching is exact, so names must be in the same case as the lists.
bool forbidden_tag(std::string_view name, std::string_view kept) {
  if (name.empty()) return false;
  for (const std::string& tag : util::split(kActiveTags, "|"))
    if (tag == name) {
      for (const std::string& k : util::split(kept, "|"))
        if (k == name) return false;
      return true;
    }
  return false;
}

// Elements whose start tag switches the tokenizer to raw text where the HTML standard's body
// rules read it, which the select of older parsers ignores.
bool raw_text_element(std::string_view name) {
  for (std::string_view n :
       {"title", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"})
    if (n == name) return true;
  return false;
}

bool tags_refused(const util::HtmlReading& reading, std::string_view kept) {
  // The count of open selects is floored at zero so a stray end tag cannot hide a later one:
  // "</select><select><title>" counts 0, then 1, and title is refused, where an unfloored count
  // would reach only 0.
  int selects = 0;
  for (const auto& t : reading.tokens) {
    if (!is_tag(t)) continue;
    // A foreign (SVG or MathML) tag is refused even when its name is in kept.
    if (t.foreign || forbidden_tag(t.data, kept)) return true;
    if (t.data == "select")
      selects += t.kind == HtmlTokenKind::StartTag ? 1 : -1, selects = std::max(selects, 0);
    if (t.kind == HtmlTokenKind::StartTag && selects > 0 && raw_text_element(t.data)) return true;
  }
  return false;
}

bool event_attribute(const util::HtmlReading& reading) {
  for (const auto& t : reading.tokens)
    if (is_tag(t))
      for (const auto& a : t.attributes)
        if (a.name.size() > 2 && a.name.starts_with("on")) return true;
  return false;
}

// The scheme a URL parser finds at the start of text (lower case), or "".
std::string scheme_of(std::string_view url) {
  // Scheme characters are letters, digits, "+", "-" and "."; the first must be a letter and a ":"
  // must follow. "JavaScript:x" gives "javascript"; "/a:b" and "ab" give "".
  size_t i = 0;
  while (i < url.size() && (util::is_alnum(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
  if (i == 0 || i >= url.size() || url[i] != ':' || !util::is_alpha(url[0])) return "";
  return util::to_lower(url.substr(0, i));
}

bool html_data_url(std::string_view url) {
  if (scheme_of(url) != "data") return false;
  // The scheme is exactly "data", so its colon ends at offset 5. Example: "data: Text/HTML
  // ;base64,x" cuts to " Text/HTML ;base64", then " Text/HTML ", which trims and lowers to
  // "text/html".
  std::string_view rest = url.substr(5);
  rest = rest.substr(0, rest.find(','));
  rest = rest.substr(0, rest.find(';'));
  return util::to_lower(util::trim(rest)) == "text/html";
}

// Every address a URL attribute holds: the whole value, and for a list (srcset) each entry's.
std::vector<std::string> addresses_of(const util::HtmlAttribute& a) {
  // The whole value is always included, so a srcset is checked once whole and once per comma
  // entry. For "a.png 1x, javascript:x 2x" the second entry trims to "javascript:x 2x", whose
  // scheme is javascript; the width descriptor left after it does not affect the scheme.
  std::vector<std::string> out{url_attribute_text(a.value)};
  if (a.name.ends_with("srcset"))
    for (const std::string& entry : util::split(a.value, ",")) out.push_back(url_attribute_text(entry));
  return out;
}

template <class F>
bool any_address(const util::HtmlReading& reading, F&& refused) {
  // Stops at the first address, in any attribute of any tag, for which refused is true.
  for (const auto& t : reading.tokens)
    if (is_tag(t))
      for (const auto& a : t.attributes)
        if (is_url_attribute(a.name))
          for (const std::string& url : addresses_of(a))
            if (refused(url)) return true;
  return false;
}

// Looks at the tokenizer's own output (tag names, texts, attribute names and values) as a browser
// reads it, besides the raw text views.
bool decoded_control(const util::HtmlReading& reading, const FragmentOptions& o) {
  for (const auto& t : reading.tokens) {
    if (unexamined(t, o)) continue;
    if (has_control(t.data)) return true;
    for (const auto& a : t.attributes)
      if (has_control(a.name) || has_control(a.value)) return true;
  }
  return false;
}

struct WordRules {
  // All three are case-insensitive and allow whitespace before the colon or equals sign, so
  // "ONCLICK =" and "javascript :" match, as does "data : text/html".
  re2::RE2 events{"(?i)\\bon[a-z]+\\s*="};
  re2::RE2 protocols{"(?i)(javascript|vbscript)\\s*:"};
  re2::RE2 data_html{"(?i)data\\s*:\\s*text/html"};
};

const WordRules& word_rules() {
  // A function-local static: the patterns are compiled once, and C++ makes that first
  // initialization thread-safe.
  static const WordRules rules;
  return rules;
}

bool words_match(const std::array<std::string, 3>& views, const re2::RE2& re) {
  // PartialMatch finds the pattern anywhere in a view; one matching view is enough.
  return std::any_of(views.begin(), views.end(),
                     [&](const std::string& v) { return re2::RE2::PartialMatch(v, re); });
}

}  // namespace

std::array<std::string, 3> check_views(std::string_view text) {
  std::string marked(text);
  for (char& c : marked) {
    if (c == '<')
      c = kLt;
    else if (c == '>')
      c = kGt;
  }
  std::string decoded = util::decode_attr_char_refs(marked);
  std::string inert;
  inert.reserve(decoded.size());
  for (char c : decoded) {
    if (c == '<' || c == '>')
      inert.append("\xEF\xBF\xBD");  // U+FFFD: a referenced bracket is text
    else if (c == kLt)
      inert.push_back('<');
    else if (c == kGt)
      inert.push_back('>');
    else
      inert.push_back(c);
  }
  std::string stripped;
  stripped.reserve(inert.size());
  // Form feed is kept; only the three characters a URL parser strips are removed, so
  // "java&#9;script:" becomes "javascript:".
  for (char c : inert)
    if (c != '\t' && c != '\r' && c != '\n') stripped.push_back(c);
  return {std::string(text), std::move(inert), std::move(stripped)};
}

std::string url_attribute_text(std::string_view value) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  // Every byte up to 0x20 is trimmed from both ends, but inside the value only tab, CR and LF go:
  // "\x01 java\tscript:x \n" becomes "javascript:x".
  size_t b = 0, e = value.size();
  while (b < e && c0_or_space(value[b])) ++b;
  while (e > b && c0_or_space(value[e - 1])) --e;
  std::string out;
  for (char c : value.substr(b, e - b))
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

bool is_url_attribute(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "href",   "src",         "action",  "formaction", "xlink:href", "poster",   "data",     "background",
      "srcset", "imagesrcset", "cite",    "longdesc",   "ping",       "codebase", "manifest", "icon",
      "dynsrc", "lowsrc",      "archive", "classid",    "usemap",     "profile",  "itemtype", "itemid"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::optional<std::string_view> fragment_refusal(std::string_view html, const util::HtmlReading& reading,
                                                 const FragmentOptions& options) {
  // The views come from the examined text, while the reading covers the whole html, so the
  // footer's script tags are still checked. The first failing rule wins: a text with both a
  // control byte and a script tag gets kControlChars.
  const auto views = check_views(examined_text(html, reading, options));
  const WordRules& words = word_rules();
  for (const auto& v : views)
    if (has_control(v)) return kControlChars;
  if (decoded_control(reading, options)) return kControlChars;
  if (tags_refused(reading, options.kept)) return kForbiddenTags;
  if (event_attribute(reading) || words_match(views, words.events)) return kInlineEvents;
  auto script_scheme = [](const std::string& url) {
    std::string s = scheme_of(url);
    return s == "javascript" || s == "vbscript";
  };
  if (any_address(reading, script_scheme) || words_match(views, words.protocols)) return kScriptProtocols;
  if (any_address(reading, html_data_url) || words_match(views, words.data_html)) return kDataHtml;
  // Tested last, so a fragment that is both unfinished and otherwise refused gets the other
  // message.
  if (reading.end != util::HtmlEnd::Data) return kLeftOpen;
  return std::nullopt;
}

std::optional<std::string_view> fragment_refusal(std::string_view html, const FragmentOptions& options) {
  // Tokenizes html itself, for callers without a reading.
  return fragment_refusal(html, util::read_html(html), options);
}

Result<std::string> clean_until_stable(std::string text, std::string (*clean)(std::string_view),
                                       int max_passes) {
  // With max_passes 32, a text that changes on 31 passes and holds on the 32nd is returned; one
  // still changing on the 32nd fails. A max_passes of zero or less fails without calling clean.
  for (int pass = 0; pass < max_passes; ++pass) {
    std::string next = clean(text);
    if (next == text) return text;
    text = std::move(next);
  }
  return fail("HTML is nested too deeply to clean");
}

}  // namespace zb::pub
