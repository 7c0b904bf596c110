/*
 * Resolves which of the signed-in user's sites a request works on, and the dates that request
 * covers. It first tries the query, then the zb_site_ref cookie, then the first listed site. Each
 * candidate is checked again for ownership through its reference or id. The chosen reference is
 * written back to the cookie on every resolve. The site's time zone then fixes "today", and from
 * today the day range is parsed.
 */
#include "sites/site_context.h"

#include "core/db_handle.h"
#include "core/page/page_record.h"
#include "core/web/session.h"
#include "db/convert.h"
#include "db/database.h"
#include "pipeline/site_zone.h"
#include "sites/site_ref.h"
#include "sites/sites_store.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::sites {

namespace {

// Cookie lifetime in seconds.
constexpr int64_t kSiteCookieAge = 15552000;  // 180 days

}  // namespace

std::optional<db::Row> loadOwnedSiteByID(int64_t user_id, int64_t site_id) {
  // Ids of zero or below never reach the database.
  if (user_id <= 0 || site_id <= 0) return std::nullopt;
  auto database = core::GetDB();
  if (!database) return std::nullopt;
  auto row = find_owned_site(*database, user_id, site_id);
  // A failed query is logged and then treated the same as finding no site.
  if (!row) {
    util::logf("warn: [sites] owned site %d: %v", site_id, row.error().message);
    return std::nullopt;
  }
  // No row means the id is another user's, deleted or unknown.
  if (!*row) return std::nullopt;
  AttachSiteRef(**row);
  return std::move(*row);
}

std::optional<db::Row> parseOwnedSiteRef(int64_t user_id, std::string_view ref) {
  auto id = DecodeSiteRef(ref);
  // Undecodable references are dropped silently, since the reason is only in the error.
  if (!id || *id <= 0) return std::nullopt;
  return loadOwnedSiteByID(user_id, *id);
}

std::pair<int64_t, std::optional<db::Row>> resolveOwnedSiteQuery(const http::Request& r, int64_t user_id) {
  std::optional<db::Row> site;
  std::string ref = util::trim(r.query.get("site_ref"));
  if (!ref.empty()) {
    site = parseOwnedSiteRef(user_id, ref);
  } else if (std::string raw_id = util::trim(r.query.get("site_id")); !raw_id.empty()) {
    // An unparseable site_id becomes 0, which loadOwnedSiteByID rejects without a query.
    site = loadOwnedSiteByID(user_id, util::parse_int64(raw_id).value_or(0));
  }
  if (!site) return {0, std::nullopt};
  int64_t id = db::toInt(site->get("id"));
  return {id, std::move(site)};
}

std::vector<db::Row> loadUserSitesList(int64_t user_id) {
  auto database = core::GetDB();
  if (!database || user_id <= 0) return {};
  auto rows = list_user_sites(*database, user_id);
  if (!rows) {
    util::logf("warn: [sites] site list of user %d: %v", user_id, rows.error().message);
    return {};
  }
  // Each row gains site_ref so that pages and links can name it without the id.
  for (auto& row : *rows) AttachSiteRef(row);
  return std::move(*rows);
}

void rememberSiteRef(http::Response& w, const http::Request& r, const std::string& ref) {
  core::setCookie(w, &r, "zb_site_ref", ref, kSiteCookieAge, false);
}

UserSiteContext resolveUserSiteCtx(http::Response& w, const http::Request& r, int64_t user_id) {
  UserSiteContext ctx;
  ctx.Sites = loadUserSitesList(user_id);
  auto [id, site] = resolveOwnedSiteQuery(r, user_id);
  ctx.SiteID = id;
  ctx.Site = std::move(site);
  // The cookie is consulted only when the query named no owned site.
  if (ctx.SiteID == 0) {
    std::string cookie = core::cookieValue(&r, "zb_site_ref");
    if (!cookie.empty()) {
      if (auto from_cookie = parseOwnedSiteRef(user_id, cookie)) {
        ctx.SiteID = db::toInt(from_cookie->get("id"));
        ctx.Site = std::move(from_cookie);
      }
    }
  }
  // The last fallback is the list's first row, the newest site.
  if (ctx.SiteID == 0 && !ctx.Sites.empty()) {
    ctx.Site = ctx.Sites.front();
    ctx.SiteID = db::toInt(ctx.Site->get("id"));
  }
  // The cookie is refreshed on every resolve. If encoding fails, SiteRef stays empty and the
  // cookie is left alone.
  if (ctx.SiteID > 0) {
    if (auto ref = EncodeSiteRef(ctx.SiteID)) {
      ctx.SiteRef = *ref;
      rememberSiteRef(w, r, ctx.SiteRef);
    }
  } else {
    // A row whose id reads as 0 is dropped, so Site and SiteID always agree.
    ctx.Site.reset();
  }
  // The row's own timezone column is used when present. Otherwise it is loaded by id. Zone stays
  // null, meaning the server's zone, when neither yields one.
  if (ctx.Site && ctx.Site->has("timezone")) {
    ctx.Zone = pipeline::site_zone(db::toStr(ctx.Site->get("timezone")));
  } else if (auto database = core::GetDB(); database && ctx.SiteID > 0) {
    auto zone = pipeline::load_site_zone(*database, ctx.SiteID);
    if (!zone) util::logf("warn: [sites] %v", zone.error().message);
    if (zone) ctx.Zone = *zone;
  }
  // Without a site there is no site's today to remember: the day cookies wait for the first site.
  ctx.Today = today_in(ctx.Zone.get());
  // The last argument tells the range parser whether a site exists.
  DayRange days = parseDayRange(w, r, ctx.Today, ctx.SiteID > 0);
  ctx.DayFrom = days.from;
  ctx.DayTo = days.to;
  // Single-day views use the range's start as their day.
  ctx.Day = days.from;
  ctx.IsRange = days.is_range;
  return ctx;
}

}  // namespace zb::sites
