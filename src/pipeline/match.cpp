/*
 * Checks goal and funnel conditions, reads and writes funnel steps as JSON, and tests events
 * against a condition. ValidateMatchSpec and the EventMatcher constructor trim and lower-case the
 * type the same way, so a type that validates also selects a kind. Only a url_regex_limited value
 * must compile; a pattern that passes ValidateLimitedRegex also compiles in the matcher.
 * MatchEventPath and MatchFunnelStep build a new matcher on each call; code that tests many events
 * keeps one EventMatcher.
 */
#include "pipeline/match.h"

#include <re2/re2.h>

#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

constexpr size_t kMaxMatchValueChars = 256;
constexpr size_t kMaxRegexChars = 80;

const RE2& too_complex_pattern() {
  // Refuses three or more ".*" in a row, "++", a brace followed by three or more digits, and the
  // back-references \1 and \2.
  static const RE2 re(R"((\.\*){3,}|(\+\+)|(\{\d{3,})|(\\1)|(\\2))");
  return re;
}

std::shared_ptr<const RE2> compile_quiet(std::string_view pattern) {
  // RE2::Quiet keeps a failed compile from logging; the shared_ptr lets copies of an EventMatcher
  // share one compiled pattern.
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re->ok()) return nullptr;
  return re;
}

bool is_pageview(std::string_view event_type) {
  // Trimmed and compared without letter case, so " PageView " counts.
  return util::iequals(util::trim_view(event_type), "pageview");
}

Result<std::string> step_field(const Json& obj, std::string_view key) {
  const Json* v = util::json_find_ci(obj, key);
  // A missing or null member reads as empty text; only a non-text value is an error.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return fail("funnel step: " + std::string(key) + " is not text");
  return v->get<std::string>();
}

}  // namespace

Json funnel_step_to_json(const FunnelStep& step) {
  Json j = Json::object();
  j["type"] = step.Type;
  j["value"] = step.Value;
  if (!step.Label.empty()) j["label"] = step.Label;
  return j;
}

std::string encode_funnel_steps(const std::vector<FunnelStep>& steps) {
  Json arr = Json::array();
  for (const auto& s : steps) arr.push_back(funnel_step_to_json(s));
  return util::json_encode(arr);
}

Result<std::vector<FunnelStep>> decode_funnel_steps(std::string_view json_text) {
  auto parsed = util::json_parse(json_text);
  if (!parsed) return fail_wrap("funnel steps", parsed.error());
  std::vector<FunnelStep> steps;
  // The JSON text null decodes to no steps.
  if (parsed->is_null()) return steps;
  if (!parsed->is_array()) return fail("funnel steps: not a list");
  steps.reserve(parsed->size());
  for (const Json& el : *parsed) {
    FunnelStep step;
    if (el.is_object()) {
      auto type = step_field(el, "type");
      auto value = step_field(el, "value");
      auto label = step_field(el, "label");
      // All three fields are read first; the type's error wins over the value's, the value's over
      // the label's.
      if (!type) return std::unexpected(type.error());
      if (!value) return std::unexpected(value.error());
      if (!label) return std::unexpected(label.error());
      step = FunnelStep{std::move(*type), std::move(*value), std::move(*label)};
    } else if (!el.is_null()) {
      return fail("funnel steps: a step is not an object");
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

Result<void> ValidateMatchSpec(std::string_view match_type, std::string_view match_value) {
  const std::string_view value = util::trim_view(match_value);
  if (value.empty()) return fail("match value required");
  // Length and emptiness are judged on the trimmed value, the same text EventMatcher keeps.
  if (util::utf8_count(value) > kMaxMatchValueChars) return fail("match value too long");
  const std::string type = util::to_lower(util::trim_view(match_type));
  if (type == kMatchEvent || type == kMatchURLExact || type == kMatchURLPrefix) return {};
  if (type == kMatchURLRegexLimited) return ValidateLimitedRegex(value);
  return fail("unsupported match type");
}

Result<void> ValidateLimitedRegex(std::string_view pattern) {
  if (util::utf8_count(pattern) > kMaxRegexChars) return fail("regex too long");
  // The refusal pattern is searched in the user's pattern text itself, before any compile is
  // tried.
  if (RE2::PartialMatch(re2::StringPiece(pattern.data(), pattern.size()), too_complex_pattern())) {
    return fail("regex too complex");
  }
  if (!compile_quiet(pattern)) return fail("invalid regex");
  return {};
}

EventMatcher::EventMatcher(std::string_view match_type, std::string_view match_value)
    : value_(util::trim_view(match_value)) {
  const std::string type = util::to_lower(util::trim_view(match_type));
  if (type == kMatchEvent) {
    kind_ = Kind::kEvent;
  } else if (type == kMatchURLExact) {
    kind_ = Kind::kExact;
    // Found once here so matches does not search the value on every event.
    value_has_query_ = value_.find('?') != std::string::npos;
  } else if (type == kMatchURLPrefix) {
    kind_ = Kind::kPrefix;
  } else if (type == kMatchURLRegexLimited) {
    re_ = compile_quiet(value_);
    // A pattern that does not compile leaves the matcher matching nothing; an unknown type keeps
    // the default kNone too.
    kind_ = re_ ? Kind::kRegex : Kind::kNone;
  }
}

EventMatcher EventMatcher::for_funnel_step(const FunnelStep& step) {
  std::string_view type = util::trim_view(step.Type);
  // A blank type is trimmed to empty and so also becomes url_prefix.
  return EventMatcher(type.empty() ? kMatchURLPrefix : type, step.Value);
}

bool EventMatcher::matches(std::string_view event_type, std::string_view event_name,
                           std::string_view path) const {
  switch (kind_) {
    case Kind::kNone:
      return false;
    case Kind::kEvent:
      // The event type is not checked here; the trimmed name must equal the value exactly, letter
      // case included.
      return util::trim_view(event_name) == value_;
    case Kind::kExact: {
      if (!is_pageview(event_type)) return false;
      const std::string_view p = util::trim_view(path);
      // A value without "?" names the page whatever query it was opened with.
      return (value_has_query_ ? p : p.substr(0, p.find('?'))) == value_;
    }
    case Kind::kPrefix:
      return is_pageview(event_type) && util::trim_view(path).starts_with(value_);
    case Kind::kRegex: {
      if (!is_pageview(event_type)) return false;
      const std::string_view p = util::trim_view(path);
      // A partial match: the pattern may match anywhere in the trimmed path unless it is anchored.
      return RE2::PartialMatch(re2::StringPiece(p.data(), p.size()), *re_);
    }
  }
  // Reached only for a kind_ outside the enumerators.
  return false;
}

bool MatchEventPath(std::string_view match_type, std::string_view match_value, std::string_view event_type,
                    std::string_view event_name, std::string_view path) {
  return EventMatcher(match_type, match_value).matches(event_type, event_name, path);
}

bool MatchFunnelStep(std::string_view step_type, std::string_view step_value, std::string_view /*step_label*/,
                     std::string_view event_type, std::string_view event_name, std::string_view path) {
  return EventMatcher::for_funnel_step(FunnelStep{std::string(step_type), std::string(step_value), {}})
      .matches(event_type, event_name, path);
}

int64_t DayInt(std::string_view day) {
  // "2024-03-05" becomes "20240305" and then 20240305; the dashes are not checked for position.
  const std::string digits = util::replace_all(util::trim_view(day), "-", "");
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (!util::is_digit(c)) return 0;
  }
  // Text that parse_int64 rejects also gives 0.
  return util::parse_int64(digits).value_or(0);
}

}  // namespace zb::pipeline
