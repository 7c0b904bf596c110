#pragma once
// The checks that stored HTML of the administrator (page bodies, compliance texts, custom head
// and footer HTML) must pass.
//
// A rule is a pattern and its refusal message. A text passes a rule only when the pattern finds
// nothing in any of its three views:
//   1. the text as given;
//   2. the text with its character references decoded ("&#106;" reads "j"), except that a "<" or
//      ">" written as a reference stays inert: a browser never makes markup of one, so
//      "&lt;script&gt;" in prose is text, not a tag;
//   3. view 2 with every tab, carriage return and line feed removed (browsers drop them inside
//      URL schemes: "java&#9;script:").
// So "javascript&colon;", "o&#110;click=" and "java\tscript:" are caught like their plain forms.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace re2 {
class RE2;
}

namespace zb::pub {

struct HtmlRule {
  const re2::RE2* pattern;
  std::string_view message;
};

std::array<std::string, 3> check_views(std::string_view text);

// The message of the first rule (in the given order) that matches some view, or nothing.
std::optional<std::string_view> first_refusal(std::string_view text, std::span<const HtmlRule> rules);

// The elements no stored fragment may hold: they run or load code, or change where the page's
// links and forms lead. A fragment whose purpose needs one of them keeps it by name: the footer
// its scripts (their sources checked), the head its meta and link tags.
inline constexpr std::string_view kActiveTags =
    "script|iframe|object|embed|applet|form|base|svg|math|html|head|body|meta|link";

// The one set of rules every stored fragment passes (page bodies, compliance bodies, custom head
// and footer HTML), in this order: no control character but tab, line feed, form feed and
// carriage return; none of kActiveTags but those `kept` names ("a|b"); no inline event
// attribute; no script protocol; no HTML data URL. The rules look at every view of
// check_views, and the patterns hold anywhere in the text, so no separator (a quote glued to an
// attribute, a control character before a scheme) and no reference hides a shape from them.
// Patterns are built once per kept list.
std::span<const HtmlRule> fragment_rules(std::string_view kept = "");

// The first refusal of fragment_rules(kept) for text, or nothing.
std::optional<std::string_view> fragment_refusal(std::string_view text, std::string_view kept = "");

// Applies clean until the text no longer changes; more than max_passes passes is an error (a
// text nested that deep is not an honest one).
Result<std::string> clean_until_stable(std::string text, std::string (*clean)(std::string_view),
                                       int max_passes = 32);

inline constexpr std::string_view kForbiddenTags = "forbidden HTML tags are not allowed";
inline constexpr std::string_view kInlineEvents = "inline event attributes are not allowed";
inline constexpr std::string_view kScriptProtocols = "javascript:/vbscript: protocols are not allowed";
inline constexpr std::string_view kDataHtml = "data:text/html is not allowed";
inline constexpr std::string_view kControlChars = "illegal control characters are not allowed";

}  // namespace zb::pub
