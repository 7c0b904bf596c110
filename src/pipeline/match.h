#pragma once
// Goal and funnel conditions on one event: validation of a match type and value, matching, the
// funnel step record and the integer day key YYYYMMDD.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace re2 {
class RE2;
}

namespace zb::pipeline {

inline constexpr std::string_view kMatchEvent = "event";
inline constexpr std::string_view kMatchURLExact = "url_exact";
inline constexpr std::string_view kMatchURLPrefix = "url_prefix";
inline constexpr std::string_view kMatchURLRegexLimited = "url_regex_limited";

inline constexpr size_t kMaxFunnelSteps = 8;

// One funnel step; steps_json of a funnel is a JSON array of these.
struct FunnelStep {
  std::string Type;   // JSON "type"; empty matches as url_prefix
  std::string Value;  // JSON "value"
  std::string Label;  // JSON "label", left out when empty; display only

  bool operator==(const FunnelStep&) const = default;
};

Json funnel_step_to_json(const FunnelStep& step);
std::string encode_funnel_steps(const std::vector<FunnelStep>& steps);
// Reads a JSON array of steps (member names in any letter case, unknown members ignored, null
// elements as empty steps); anything else is an error.
Result<std::vector<FunnelStep>> decode_funnel_steps(std::string_view json_text);

// Checks a goal's or step's match type and value; the error texts are shown to users as they are.
Result<void> ValidateMatchSpec(std::string_view match_type, std::string_view match_value);
// Limits on user patterns: length, a complexity test and compilation.
Result<void> ValidateLimitedRegex(std::string_view pattern);

// True when the event meets the condition (see EventMatcher). An exact page value without "?"
// compares the path without its query: "/contact.html" is met by "/contact.html?order=1"; one
// with "?" compares the whole path.
bool MatchEventPath(std::string_view match_type, std::string_view match_value, std::string_view event_type,
                    std::string_view event_name, std::string_view path);
// MatchEventPath with the step's type (url_prefix when empty); the label plays no part.
bool MatchFunnelStep(std::string_view step_type, std::string_view step_value, std::string_view step_label,
                     std::string_view event_type, std::string_view event_name, std::string_view path);

// One condition prepared once (type lower-cased, value trimmed, pattern compiled) and tested
// against many events. An unknown type, or a pattern that does not compile, matches nothing.
class EventMatcher {
 public:
  EventMatcher(std::string_view match_type, std::string_view match_value);
  static EventMatcher for_funnel_step(const FunnelStep& step);

  bool matches(std::string_view event_type, std::string_view event_name, std::string_view path) const;

 private:
  enum class Kind { kNone, kEvent, kExact, kPrefix, kRegex };
  Kind kind_ = Kind::kNone;
  std::string value_;
  bool value_has_query_ = false;
  std::shared_ptr<const re2::RE2> re_;
};

// "2024-03-05" (blanks around allowed) -> 20240305; any character other than digits and "-",
// or an empty text, gives 0.
int64_t DayInt(std::string_view day);

}  // namespace zb::pipeline
