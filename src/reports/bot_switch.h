#pragma once
// The bot switch of the reports: whether bot traffic is left out of a report request. The query
// value exclude_bots decides ("0", "false", "off" / "1", "true", "on", any letter case); else
// the site's exclude_bots_default; without a site bots are left out.
#include <optional>

#include "db/value.h"
#include "http/router.h"

namespace zb::reports {

bool resolveExcludeBots(const http::Request& r, const std::optional<db::Row>& site);

}  // namespace zb::reports
