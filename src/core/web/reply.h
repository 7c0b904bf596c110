#pragma once
// JSON reply envelopes and plain-text replies.
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/json.h"

namespace zb::core {

// {"success":true,"data":...,"message":...}: data left out when none is given, message when empty.
void WriteSuccess(http::Response& w, const std::optional<Json>& data = std::nullopt,
                  std::string_view message = "");
// {"success":false,"error_code":N,"message":"..."} with the given status.
void WriteError(http::Response& w, int status, int error_code, std::string_view message);
// {"data":...,"error_code":N,"message":"...","success":false}: data written even when null.
void WriteErrorData(http::Response& w, int status, int error_code, std::string_view message,
                    const Json& data);
bool loginWantsJSON(const http::Request& r);
// {"message":...,"redirect":...,"success":...} with status 200 (redirect only when not blank).
void writeLoginJSON(http::Response& w, bool success, std::string_view message, std::string_view redirect);
// One JSON text and a newline.
void write_json(http::Response& w, int status, const Json& body);
// Content-Type text/plain, nosniff, the status, the message and a newline.
void write_plain_text(http::Response& w, int status, std::string_view message);

}  // namespace zb::core
