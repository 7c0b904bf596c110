#pragma once
// The console's calls of the update hub (routes in admin/routes.cpp, handlers in
// admin/handlers.h) and the operations behind them.
//
// Hub endpoints: plain GETs without credentials or headers of our own, a fresh client per call
// whose time-out covers the whole exchange (at most 10 redirects, each kept on the hub's origin).
//   notices        /api/v1/notices  limit=20, product      15 s, at most kMaxNoticesBody bytes
//   version check  /api/v1/version  current, product, release   15 s, at most kMaxVersionBody
// A reply that goes on past its bound counts as unreadable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/router.h"
#include "util/json.h"

namespace zb::admin::hub {

inline constexpr std::chrono::seconds kNoticesTimeout{15};
inline constexpr std::chrono::seconds kVersionTimeout{15};
inline constexpr size_t kMaxNoticesBody = 4194304;
inline constexpr size_t kMaxVersionBody = 4194304;

// Answers a version reply: when the body is a JSON object whose "data" is an object, the dismiss
// flag is applied to data and the whole object written again with every object's members in key
// order; any other body goes out unchanged. Status 200, application/json.
void writeVersionCheckJSON(http::Response& w, std::string_view body);
// Sets data.suppress_prompt to true while a snooze runs, or when data.latest (trimmed; a
// non-text value as its JSON text) equals the dismissed version byte for byte; else leaves data
// without the member.
void applyVersionDismissSuppress(Json& data, int64_t now);
// type "version" (any letter case) skips v when v is not empty; any other type snoozes the
// prompt for 86400 seconds. updated_at becomes now; the save's error is returned.
Result<void> persistVersionDismiss(std::string_view type, std::string_view v, int64_t now);

}  // namespace zb::admin::hub
