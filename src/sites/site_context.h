#pragma once
// The user-site context of the user panel: the signed-in user's live sites, the site a request
// works on (query site_ref, else query site_id, else the zb_site_ref cookie, else the newest
// site) and its day range, both remembered in cookies; the ownership look-ups every site route
// uses. The day range and "today" are days of the site's time zone (Zone; nullptr, the server's
// zone, for a site without a valid one and for no site).
//
// A reference or id that does not decode, names another user's site or a deleted one finds
// nothing: it is treated exactly like no reference. Database failures read as "no site".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "http/router.h"
#include "sites/day_range.h"

namespace zb::sites {

struct UserSiteContext {
  std::vector<db::Row> Sites;  // id, name, site_key, exclude_bots_default, heat_sample_rate, site_ref
  int64_t SiteID = 0;
  std::optional<db::Row> Site;
  std::string SiteRef;
  util::ZonePtr Zone;
  std::string Today;  // the site's today (the server's without a site)
  std::string DayFrom;
  std::string DayTo;
  std::string Day;
  bool IsRange = false;
};

// The user's live site with that id (every column, with site_ref), or nothing.
std::optional<db::Row> loadOwnedSiteByID(int64_t user_id, int64_t site_id);
// The same for a reference.
std::optional<db::Row> parseOwnedSiteRef(int64_t user_id, std::string_view ref);
// The site named by the query: site_ref when given (site_id is then not looked at), else site_id.
std::pair<int64_t, std::optional<db::Row>> resolveOwnedSiteQuery(const http::Request& r, int64_t user_id);
// The user's live sites, newest first, each with site_ref; empty on failure.
std::vector<db::Row> loadUserSitesList(int64_t user_id);

// Resolves the context; sets the cookies on w, so call it before anything of the reply is
// written.
UserSiteContext resolveUserSiteCtx(http::Response& w, const http::Request& r, int64_t user_id);
void rememberSiteRef(http::Response& w, const http::Request& r, const std::string& ref);

}  // namespace zb::sites
