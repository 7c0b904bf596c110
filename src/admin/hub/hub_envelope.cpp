/*
 * Turns a hub reply body into a HubEnvelope. The body is parsed and anything but a JSON object is
 * refused. Each envelope member is copied only when its JSON type matches, so a member of the
 * wrong type keeps its default.
 */
#include "admin/hub/hub_envelope.h"

#include "util/json.h"

namespace zb::admin::hub {

Result<HubEnvelope> decode_hub_envelope(std::string_view body) {
  auto parsed = util::json_parse(body);
  if (!parsed) return fail_wrap("hub reply", std::move(parsed.error()));
  if (!parsed->is_object()) return fail("hub reply: not a JSON object");
  HubEnvelope env;
  if (auto it = parsed->find("success"); it != parsed->end() && it->is_boolean())
    env.success = it->get<bool>();
  if (auto it = parsed->find("message"); it != parsed->end() && it->is_string())
    env.message = it->get<std::string>();
  if (auto it = parsed->find("data"); it != parsed->end()) env.data = nlohmann::json(*it);
  return env;
}

}  // namespace zb::admin::hub
