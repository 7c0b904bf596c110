/*
 * Starts the report pages and report API calls of a signed-in user on their current site. Both
 * starters check the session first, then resolve the site context, then the bot switch. The page
 * starter also takes the database handle, the report scope with the day range's bounds and the
 * base template record with the report frame. The API starter answers 401 without a session and
 * 404 when the user has no site. In both cases the caller gets nothing back and must return at
 * once. The context is resolved before any reply is written, because it sets cookies.
 */
#include "sites/report_page.h"

#include "core/db_handle.h"
#include "core/page/page_record.h"
#include "core/web/reply.h"
#include "sites/bot_switch.h"
#include "sites/day_range.h"

namespace zb::sites {

ReportScope report_scope(db::Database* database, int64_t site_id, const std::string& from,
                         const std::string& to, bool exclude_bots) {
  // The day texts are turned into the Unix bounds that the report queries use.
  const auto [start, end] = dayRangeUnix(from, to);
  return {database, site_id, from, to, start, end, exclude_bots};
}

std::optional<ReportPage> start_report_page(http::Request& r, http::Response& w, const std::string& title_key,
                                            const std::string& page_key, bool with_days) {
  auto user = core::requireLogin(w, r);
  if (!user) return std::nullopt;
  ReportPage p;
  p.user = *user;
  // This sets the site and day cookies on w, so it must come before anything is written.
  p.ctx = resolveUserSiteCtx(w, r, user->UserID);
  p.exclude_bots = resolveExcludeBots(r, p.ctx.Site);
  p.db = core::GetDB();
  // The scope keeps only the raw database pointer, which stays valid while p.db holds the handle.
  p.scope = report_scope(p.db.get(), p.ctx.SiteID, p.ctx.DayFrom, p.ctx.DayTo, p.exclude_bots);
  p.record = core::baseTemplateUser(r, user);
  apply_report_frame(p.record, p.ctx, title_key, page_key, with_days);
  return p;
}

std::optional<ReportAPI> start_report_api(http::Request& r, http::Response& w) {
  auto user = core::GetSessionUser(r);
  if (!user) {
    core::WriteError(w, 401, 401, "unauthorized");
    return std::nullopt;
  }
  // exclude_bots starts as true and is replaced once a site is known. The context, with its
  // cookies, is resolved even when the reply turns out to be a 404.
  ReportAPI a{*user, resolveUserSiteCtx(w, r, user->UserID), true, core::GetDB()};
  // A user without any live site gets a 404 envelope rather than an empty report.
  if (!a.ctx.Site) {
    core::WriteError(w, 404, 404, "not found");
    return std::nullopt;
  }
  a.exclude_bots = resolveExcludeBots(r, a.ctx.Site);
  return a;
}

}  // namespace zb::sites
