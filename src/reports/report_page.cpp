/*
 * Starts every report page and report API request. start_report_page requires a login, resolves
 * the user-site context, reads the bot switch, builds the ReportScope from the context's day range
 * and zone, and fills the page record through apply_report_frame. start_report_api does the same
 * without a record or scope, and it answers 401 or 404 failures instead of redirecting. wall_time
 * turns Unix seconds into the wall clock of a site's zone for every time a report prints.
 */
#include "reports/report_page.h"

#include <ctime>

#include "core/db_handle.h"
#include "core/page/page_record.h"
#include "core/web/reply.h"
#include "reports/bot_switch.h"
#include "sites/day_range.h"

namespace zb::reports {

namespace {

tmpl::Value row_list(const std::vector<db::Row>& rows) {
  tmpl::Value::List out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(core::row_value(r));
  return tmpl::Value(std::move(out));
}

}  // namespace

db::DateTime wall_time(const util::TimeZone* zone, int64_t t) {
  if (zone == nullptr) return db::local_date_time(t);
  // The zone's offset at that instant is added, and the sum is read as UTC by gmtime_r, which
  // gives the zone's wall clock. For example, t 0 with an offset of 3600 reads 01:00:00. tm_year
  // counts from 1900 and tm_mon from 0, hence the +1900 and +1.
  const std::time_t wall = static_cast<std::time_t>(t + zone->offset_at(t));
  std::tm tm{};
  ::gmtime_r(&wall, &tm);
  return {.year = tm.tm_year + 1900,
          .month = tm.tm_mon + 1,
          .day = tm.tm_mday,
          .hour = tm.tm_hour,
          .minute = tm.tm_min,
          .second = tm.tm_sec};
}

void apply_report_frame(core::TemplateData& d, const sites::UserSiteContext& ctx,
                        const std::string& title_key, const std::string& page_key, bool with_days) {
  d.UserSites = ctx.Sites;
  d.ActiveSiteRef = ctx.SiteRef;
  d.DayFrom = ctx.DayFrom;
  d.DayTo = ctx.DayTo;
  d.ShowDayRangeNav = with_days;  // the realtime page shows the last minutes, whatever the range
  d.Title = core::userPageTitle(title_key, d.SiteName);
  d.CurrentPage = page_key;
  // A fresh record may have no data map yet. One is created here so that the keys below have
  // somewhere to go.
  if (!d.Data) d.Data.emplace();
  tmpl::Value::Map& data = *d.Data;
  data["TimeZone"] = ctx.Zone ? ctx.Zone->name() : std::string();  // "": the server's
  data["Sites"] = row_list(ctx.Sites);
  data["SiteID"] = ctx.SiteID;
  data["SiteRef"] = ctx.SiteRef;
  if (!with_days) return;
  data["Day"] = ctx.Day;
  data["DayFrom"] = ctx.DayFrom;
  data["DayTo"] = ctx.DayTo;
  data["IsRange"] = ctx.IsRange;
  // The bar's presets, of the site's today as the server counts it.
  tmpl::Value::List presets;
  // Each preset is given as days, from and to, with days widened to int64 for the template value.
  for (const auto& p : sites::dayRangePresets(ctx.Today))
    presets.push_back(tmpl::Value::map({{"days", int64_t{p.days}}, {"from", p.from}, {"to", p.to}}));
  data["Today"] = ctx.Today;
  data["DayPresets"] = tmpl::Value(std::move(presets));
}

ReportScope report_scope(db::Database* database, int64_t site_id, const std::string& from,
                         const std::string& to, bool exclude_bots, util::ZonePtr zone, int64_t now) {
  // dayRangeUnix turns the inclusive days into the window [start, end) in the zone. The trailing
  // nullptr leaves the roll-up coverage unread until a ranking needs it.
  const auto [start, end] = sites::dayRangeUnix(from, to, zone.get());
  return {database, site_id, from, to, start, end, exclude_bots, std::move(zone), now, nullptr};
}

std::optional<ReportPage> start_report_page(http::Request& r, http::Response& w, const std::string& title_key,
                                            const std::string& page_key, bool with_days) {
  auto user = core::requireLogin(w, r);
  if (!user) return std::nullopt;
  ReportPage p;
  p.user = *user;
  // The scope is built from the context's resolved days and zone. The record starts from
  // baseTemplateUser before the frame adds its fields to it.
  p.ctx = sites::resolveUserSiteCtx(w, r, user->UserID);
  p.exclude_bots = resolveExcludeBots(r, p.ctx.Site);
  p.db = core::GetDB();
  p.scope = report_scope(p.db.get(), p.ctx.SiteID, p.ctx.DayFrom, p.ctx.DayTo, p.exclude_bots, p.ctx.Zone);
  p.record = core::baseTemplateUser(r, user);
  apply_report_frame(p.record, p.ctx, title_key, page_key, with_days);
  return p;
}

Result<ReportAPI> start_report_api(http::Request& r, http::Response& w) {
  auto user = core::GetSessionUser(r);
  if (!user) return fail_status(401, "unauthorized");
  // exclude_bots starts as true and is replaced by the switch only once a site is known. A missing
  // site answers 404 before the switch is read.
  ReportAPI a{*user, sites::resolveUserSiteCtx(w, r, user->UserID), true, core::GetDB()};
  if (!a.ctx.Site) return fail_status(404, "not found");
  a.exclude_bots = resolveExcludeBots(r, a.ctx.Site);
  return a;
}

}  // namespace zb::reports
