#pragma once
// Loose readers of values decoded from the JSON replies of outside services.
#include <string>

#include "util/json.h"

namespace zb::util {

// The JSON text of a value without leading and trailing double quotes; "" for null.
std::string jsonNumberString(const Json& v);
// Text as is, numbers in their JSON form (3, 1.5), bytes as base64, anything else its JSON text
// without enclosing quotes, trimmed; "" for null.
std::string toString(const Json& v);

}  // namespace zb::util
