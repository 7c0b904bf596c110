#pragma once
// Adding and editing a site: the form rules, the save (quota check, row and allowed hosts in one
// transaction), the audit rows and the JSON form of a site.
//
// Form (body fields of a URL-encoded or multipart POST): name, domain and timezone trimmed
// (timezone "Asia/Shanghai" when empty); origins one host per line; sample_rate and
// heat_sample_rate numbers in (0, 1], else 1 and 0.2; collect_enabled and exclude_bots_default 1
// only for exactly "1".
//
// Every text is checked before it reaches the database: the name is valid UTF-8 without control
// characters and at most kMaxSiteNameChars characters, the domain and the hosts are host names,
// at most kMaxSiteHosts hosts, and the time zone is a zone name the time-zone database knows
// ("Asia/Shanghai", "UTC"; no offsets such as "GMT+8"). A failure of the database is logged and
// answered with a text of its own, never with the database's words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/web/session.h"
#include "db/value.h"
#include "http/router.h"
#include "sites/sites_store.h"
#include "util/error.h"
#include "util/json.h"

namespace zb::sites {

inline constexpr size_t kMaxSiteNameChars = 128;
inline constexpr size_t kMaxSiteHosts = 100;

SiteForm parseSiteFormInput(http::Request& r);
// Whether the name is a zone of the system's zone database (util/time_zone.h; an alias such as
// "PRC" counts).
bool known_time_zone(std::string_view name);
// The lines of an origins text normalised (NormalizeAllowHost), without results that are no host
// name (util::is_host_name: empty, too long, other characters) and repeats, in line order.
std::vector<std::string> origin_hosts(std::string_view lines);
// Creates (site_id 0) or updates the user's site. A domain given must normalise to a host name.
// The error's message is the failure text shown to the user: the translation of err_site_name,
// err_site_name_invalid, err_site_timezone, err_site_domain, err_site_origin, err_site_hosts,
// err_site_quota or err_site_save.
Result<Json> persistUserSite(const core::SessionUser& user, int64_t site_id, http::Request& r);

// The message of a successful save's reply in the request's language ("已创建" / "已保存" in
// Chinese).
std::string saved_message(bool created);

// The site's allowed hosts in list order; empty on failure.
std::vector<std::string> loadSiteOrigins(int64_t site_id);
// id, site_ref, name, domain, site_key, timezone, sample_rate, heat_sample_rate,
// collect_enabled, exclude_bots_default, origins (joined with "\n") and origins_list; an empty
// object for no site.
Json siteToAPIPayload(const std::optional<db::Row>& site);
// A site's tracking counts as connected when it was seen at most 86400 s before now.
bool sdk_connected(int64_t sdk_last_seen_at, int64_t now);
// Accept holds "application/json" or X-Requested-With is exactly "XMLHttpRequest".
bool wantsJSON(const http::Request& r);

}  // namespace zb::sites
