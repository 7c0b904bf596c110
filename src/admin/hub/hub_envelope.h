#pragma once
// The envelope every hub API answers: {"success": bool, "message": text, "data": object|null}.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb::admin::hub {

struct HubEnvelope {
  bool success = false;
  std::string message;
  nlohmann::json data;  // null when absent
};

// Decodes a hub reply (depth-limited like all outside JSON). A body that is not a JSON object
// is an error; members of another type than the envelope's read as absent (false, "", null).
Result<HubEnvelope> decode_hub_envelope(std::string_view body);

}  // namespace zb::admin::hub
