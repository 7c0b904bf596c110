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

// The four markup rules of page bodies and the custom HTML: a forbidden tag (tags is the
// "a|b|c" list), an inline event attribute, a script protocol, an HTML data URL. Patterns are
// built once per tag list.
std::span<const HtmlRule> markup_rules(std::string_view tags);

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
