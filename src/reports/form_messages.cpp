/*
 * Maps the forms' fixed texts to translation keys, so each message carries both the fixed text and
 * the reader's version. A text without a key passes through unchanged.
 */
#include "reports/form_messages.h"

#include <array>
#include <utility>

#include "core/i18n.h"

namespace zb::reports {

namespace {

// Fixed texts and the translation keys of their shown form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kKeys = {{
    {kMsgSelectSite, "reports.err_select_site"},
    {kMsgGoalName, "reports.err_goal_name"},
    {kMsgFunnelName, "reports.err_funnel_name"},
    {kMsgFunnelLimit, "reports.err_funnel_limit"},
    {kMsgMinSteps, "reports.err_min_steps"},
    {kMsgMaxSteps, "reports.err_max_steps"},
    {"match value required", "reports.err_match_value_required"},
    {"match value too long", "reports.err_match_value_too_long"},
    {"unsupported match type", "reports.err_unsupported_match_type"},
    {"regex too long", "reports.err_regex_too_long"},
    {"regex too complex", "reports.err_regex_too_complex"},
    {"invalid regex", "reports.err_invalid_regex"},
}};

// Linear scan of the twelve pairs. The first exact match gives the translated key, so a validation
// message such as "invalid regex" is shown in the page's language, while any unknown text comes
// back as it is.
std::string shown(std::string_view fixed) {
  for (const auto& [text, key] : kKeys)
    if (text == fixed) return core::T(key);
  return std::string(fixed);
}

}  // namespace

FormMessage form_message(std::string_view fixed) {
  return {std::string(fixed), shown(fixed)};
}

// The fixed text puts the prefix before the raw validation message, while the shown text passes
// the row number and the translated message to the reports.err_step format.
FormMessage step_message(int64_t row, std::string_view validation) {
  return {"步骤 " + std::to_string(row) + ": " + std::string(validation),
          core::Tf("reports.err_step", row, shown(validation))};
}

// Both fields hold the same text, so Error and ErrorText on the page agree.
FormMessage translated_message(std::string text) {
  return {text, text};
}

}  // namespace zb::reports
