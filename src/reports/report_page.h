#pragma once
// The start every report page shares (after the handler has bound the request for translation):
// require a signed-in user (an anonymous request is redirected to the login page), resolve the user-site
// context (which sets the site and day cookies, so it comes before anything of the reply), read the bot
// switch, and start the page record with the report frame (site switcher, day-range bar, title,
// page key and the leading data keys).
#include <memory>
#include <optional>
#include <string>

#include "core/page/render.h"
#include "core/web/session.h"
#include "db/database.h"
#include "http/router.h"
#include "reports/report_scope.h"
#include "sites/site_context.h"

namespace zb::reports {

// The wall time of an instant in a site's zone (nullptr: the server's): every time a report shows
// is read in the site's zone, the zone the page names.
db::DateTime wall_time(const util::TimeZone* zone, int64_t t);

// The report page frame, after baseTemplateUser: the switcher and day-range fields, the title of
// title_key, the page key, and the leading data keys Sites, SiteID, SiteRef and (unless
// with_days is false, as on the realtime page, which then has no day-range bar) Day, DayFrom,
// DayTo, IsRange, then Today (the site's) and DayPresets (the bar's choices: days, from, to).
void apply_report_frame(core::TemplateData& d, const sites::UserSiteContext& ctx,
                        const std::string& title_key, const std::string& page_key, bool with_days = true);

struct ReportPage {
  core::SessionUser user;
  sites::UserSiteContext ctx;
  bool exclude_bots = true;
  std::shared_ptr<db::Database> db;  // may be null
  ReportScope scope;
  core::TemplateData record;

  tmpl::Value::Map& data() { return *record.Data; }
};

// Nothing when the request was redirected to the login page.
std::optional<ReportPage> start_report_page(http::Request& r, http::Response& w, const std::string& title_key,
                                            const std::string& page_key, bool with_days = true);

// The start of the report APIs (registered through core::api_handler): without a login session
// the failure 401 "unauthorized"; the context is resolved (its cookies ride on the reply);
// without a site 404 "not found".
struct ReportAPI {
  core::SessionUser user;
  sites::UserSiteContext ctx;
  bool exclude_bots = true;
  std::shared_ptr<db::Database> db;  // may be null
};
Result<ReportAPI> start_report_api(http::Request& r, http::Response& w);

}  // namespace zb::reports
