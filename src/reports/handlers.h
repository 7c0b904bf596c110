#pragma once
// The report pages and APIs of the user panel. Each works on the site and day range of the
// request's user-site context, so a user only ever sees their own sites: a reference of another
// user's site reads as no reference.
//
//   GET /user/dashboard      dashboard.html   key figures, trend, devices, usage
//   GET /api/user/dashboard  JSON             key figures, hourly trend of one day, usage
//   GET /user/sources        sources.html     channels and search keywords
//   GET /user/pages          pages.html       top, entry and exit pages
//   GET /user/events         events.html      custom events (q filters by name)
//   GET /user/sessions       sessions.html    the latest 100 sessions
//   GET /user/realtime       realtime.html    visitors online, last 5 minutes, today
//   GET /api/user/realtime   JSON             the same, for the page's refresh
//   GET,POST /user/goals     goals.html       goals and their conversions
//   GET,POST /user/funnels   funnels.html     funnels and their steps
//   GET /user/heatmap        heatmap.html     element clicks, click heat, scroll depth
//
// Pages redirect an anonymous request to the login page; the APIs (through core::api_handler)
// answer 401 "unauthorized", and 404 "not found" when the user has no site to work on.
#include "http/router.h"
#include "util/error.h"

namespace zb::reports {

void HandleUserDashboard(http::Request& r, http::Response& w);
Result<void> HandleAPIDashboardData(http::Request& r, http::Response& w);
void HandleUserSources(http::Request& r, http::Response& w);
void HandleUserPages(http::Request& r, http::Response& w);
void HandleUserEvents(http::Request& r, http::Response& w);
void HandleUserSessions(http::Request& r, http::Response& w);
void HandleUserRealtime(http::Request& r, http::Response& w);
Result<void> HandleAPIUserRealtime(http::Request& r, http::Response& w);
void HandleUserGoals(http::Request& r, http::Response& w);
void HandleUserFunnels(http::Request& r, http::Response& w);
void HandleUserHeatmap(http::Request& r, http::Response& w);

}  // namespace zb::reports
