/*
 * Decides per report request whether bot traffic is excluded: an explicit query value wins, then
 * the site's default, and without a site row bots are excluded.
 */
#include "reports/bot_switch.h"

#include "db/convert.h"
#include "util/strings.h"

namespace zb::reports {

bool resolveExcludeBots(const http::Request& r, const std::optional<db::Row>& site) {
  const std::string v = util::to_lower(util::trim(r.query.get("exclude_bots")));
  // Values outside the six recognized words, such as "yes" or an empty value, fall through to the
  // site default.
  if (v == "0" || v == "false" || v == "off") return false;
  if (v == "1" || v == "true" || v == "on") return true;
  if (!site) return true;
  return db::toInt((*site)["exclude_bots_default"]) != 0;
}

}  // namespace zb::reports
