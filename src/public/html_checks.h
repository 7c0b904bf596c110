#pragma once
// The checks that stored HTML of the administrator (page bodies, compliance texts, custom head
// and footer HTML) must pass, on the text exactly as it is served.
//
// A fragment is read once, as a browser reads it in a page's body (util/html_tokenizer.h): its
// tags, attributes (names as the tokenizer makes them, values with their character references
// decoded), comments and texts. The rules, in this order, the first that fails giving its
// message:
//   1. no control character but tab, line feed, form feed and carriage return, also none that a
//      character reference stands for;
//   2. no tag of kActiveTags but the `kept` names, nor of an SVG or MathML element; no raw-text
//      element (title, style, xmp, iframe, noembed, noframes, noscript, plaintext) inside a
//      select, where browsers differ on whether it is one;
//   3. no inline event attribute: no attribute whose name begins with "on";
//   4. no script protocol in an address-bearing attribute (href, src, action, formaction,
//      xlink:href, poster, data, background, srcset, ...) read as a URL parser reads it: value
//      decoded, leading and trailing C0 controls and spaces dropped, tab, CR and LF removed;
//   5. no HTML data URL in such an attribute;
//   6. the fragment ends in the data state: no tag, comment, script, style, textarea or other
//      raw-text element is left open for the page's own markup after it to fall into.
// Rules 1, 3, 4 and 5 also hold for the text as words, wherever they stand (prose, comments,
// style, attribute values): the patterns "on<letters>=", "javascript:" or "vbscript:" and
// "data:text/html" are refused in every view of check_views. The footer's inline script code
// is left out of every rule; its script tags are not.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/html_tokenizer.h"

namespace zb::pub {

// The elements no stored fragment may hold: they run or load code, or change where the page's
// links and forms lead. A fragment whose purpose needs one of them keeps it by name: the footer
// its scripts (their sources checked), the head its meta and link tags.
inline constexpr std::string_view kActiveTags =
    "script|iframe|object|embed|applet|form|base|svg|math|html|head|body|meta|link";

struct FragmentOptions {
  std::string_view kept = "";     // names of kActiveTags the fragment may hold ("a|b")
  bool script_code_free = false;  // inline script code is not examined (the footer)
};

// Three views of a text for the word rules:
//   1. the text as given;
//   2. the text with its character references decoded ("&#106;" reads "j"), except that a "<" or
//      ">" written as a reference stays inert: "&lt;script&gt;" in prose is text, not a tag;
//   3. view 2 with every tab, carriage return and line feed removed ("java&#9;script:").
std::array<std::string, 3> check_views(std::string_view text);

// The first refusal of the rules above for the fragment html (read as `reading`), or nothing.
std::optional<std::string_view> fragment_refusal(std::string_view html, const util::HtmlReading& reading,
                                                 const FragmentOptions& options = {});
std::optional<std::string_view> fragment_refusal(std::string_view html, const FragmentOptions& options = {});

// An attribute value as a URL parser takes it: leading and trailing C0 controls and spaces
// dropped, every tab, carriage return and line feed removed (the value is already decoded).
std::string url_attribute_text(std::string_view value);
// Whether a browser reads the attribute as an address (srcset as a list of them).
bool is_url_attribute(std::string_view name);

// Applies clean until the text no longer changes; more than max_passes passes is an error (a
// text nested that deep is not an honest one).
Result<std::string> clean_until_stable(std::string text, std::string (*clean)(std::string_view),
                                       int max_passes = 32);

inline constexpr std::string_view kForbiddenTags = "forbidden HTML tags are not allowed";
inline constexpr std::string_view kInlineEvents = "inline event attributes are not allowed";
inline constexpr std::string_view kScriptProtocols = "javascript:/vbscript: protocols are not allowed";
inline constexpr std::string_view kDataHtml = "data:text/html is not allowed";
inline constexpr std::string_view kControlChars = "illegal control characters are not allowed";
inline constexpr std::string_view kLeftOpen =
    "HTML that ends inside a tag, a comment or a script, style or text element is not allowed";

}  // namespace zb::pub
