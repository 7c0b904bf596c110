#pragma once
// Messages of the goal and funnel forms. Each keeps the system's fixed text (the Error key of the
// page data: "请先选择站点", the validation messages "match value required", ...) together with
// the text shown to the reader in the page's language (ErrorText).
#include <string>
#include <string_view>

namespace zb::reports {

struct FormMessage {
  std::string message;  // the fixed text
  std::string text;     // shown in the page's language
};

inline constexpr std::string_view kMsgSelectSite = "请先选择站点";
inline constexpr std::string_view kMsgGoalName = "请填写目标名称";
inline constexpr std::string_view kMsgFunnelName = "请填写漏斗名称";
inline constexpr std::string_view kMsgFunnelLimit = "已达漏斗数量上限";
inline constexpr std::string_view kMsgMinSteps = "至少配置 2 步";
inline constexpr std::string_view kMsgMaxSteps = "最多 8 步";

// A fixed text of the forms or a validation message of a match; any other text is shown as it is.
FormMessage form_message(std::string_view fixed);
// "步骤 <row>: <validation message>".
FormMessage step_message(int64_t row, std::string_view validation);
// A message that is translated already (the CSRF message, a failed save).
FormMessage translated_message(std::string text);

}  // namespace zb::reports
