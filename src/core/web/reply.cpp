/*
 * Builds the JSON envelopes and the plain-text replies. Every JSON reply goes through write_json,
 * which sets the status, the content type and the body.
 */
#include "core/web/reply.h"

#include "util/strings.h"

namespace zb::core {

void write_json(http::Response& w, int status, const Json& body) {
  // Drops any file body the handler may have set, so the JSON text is what gets sent.
  w.clear_file_body();
  w.status = status;
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.body = util::json_encode(body);
  w.body.push_back('\n');
}

void WriteSuccess(http::Response& w, const std::optional<Json>& data, std::string_view message) {
  Json j = Json::object();
  j["success"] = true;
  if (data) j["data"] = *data;
  // An empty message is left out, so WriteSuccess() gives just {"success":true}.
  if (!message.empty()) j["message"] = std::string(message);
  write_json(w, 200, j);
}

void WriteError(http::Response& w, int status, int error_code, std::string_view message) {
  Json j = Json::object();
  j["success"] = false;
  j["error_code"] = error_code;
  j["message"] = std::string(message);
  write_json(w, status, j);
}

void WriteErrorData(http::Response& w, int status, int error_code, std::string_view message,
                    const Json& data) {
  Json j = Json::object();
  j["data"] = data;
  j["error_code"] = error_code;
  j["message"] = std::string(message);
  j["success"] = false;
  write_json(w, status, j);
}

bool loginWantsJSON(const http::Request& r) {
  // This is a substring test: any Accept value that mentions application/json, such as "text/html,
  // application/json", counts.
  return r.headers.get("X-Requested-With") == "XMLHttpRequest" ||
         r.headers.get("Accept").find("application/json") != std::string::npos;
}

void writeLoginJSON(http::Response& w, bool success, std::string_view message, std::string_view redirect) {
  Json j = Json::object();
  j["message"] = std::string(message);
  // A blank redirect is left out; a non-blank one is written as given, without trimming.
  if (!util::trim_view(redirect).empty()) j["redirect"] = std::string(redirect);
  j["success"] = success;
  write_json(w, 200, j);
}

void write_plain_text(http::Response& w, int status, std::string_view message) {
  // In http::error's argument order the status comes last.
  http::error(w, message, status);
}

}  // namespace zb::core
