#pragma once
// The data the report pages give their templates, built from a report scope so that tests can
// check every key without rendering. Handlers add these after the report frame's keys.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/database.h"
#include "db/value.h"
#include "http/router.h"
#include "pipeline/match.h"
#include "reports/form_messages.h"
#include "reports/rankings.h"
#include "reports/report_scope.h"
#include "sites/usage_quota.h"
#include "tmpl/value.h"

namespace zb::reports {

using DataMap = tmpl::Value::Map;

// Dashboard: KPI, Hourly (one day) or DailyTrend (a range), ExcludeBots, Usage, Devices (the
// trend and the devices only with a site).
void dashboard_data(DataMap& data, const ReportScope& s, bool is_range, const sites::UsageQuota& usage);
// Sources: Human, Search, Bot, NonBot, Channels, Keywords, ExcludeBots, Usage.
void sources_data(DataMap& data, const ReportScope& s, const sites::UsageQuota& usage);
// Pages: TopPages, Entries, Exits, ExcludeBots, Usage.
void pages_data(DataMap& data, const ReportScope& s, const sites::UsageQuota& usage);
// Events: Events (filtered to the name q when it is not empty), ExcludeBots, FilterName.
void events_data(DataMap& data, const ReportScope& s, const std::string& q);

// Sessions: Sessions (at most 100, newest first), ExcludeBots.
void sessions_data(DataMap& data, const ReportScope& s, bool is_range);
// Up to limit sessions rebuilt from the newest 5000 page views of the window, newest start first.
db::Rows loadSessionsFromEvents(db::Database* db, int64_t site_id, int64_t start, int64_t end,
                                bool bots_excluded, int64_t limit);
// The display form of a session's address.
std::string session_ip_display(const std::string& ip_masked, const std::string& ip_hash);

// Realtime figures at a time now: online means a heartbeat within the online window.
inline constexpr int64_t kOnlineWindowSec = 120;
int64_t CountOnlineVisitors(db::Database* db, int64_t site_id, int64_t window_sec, bool bots_excluded,
                            int64_t now);
int64_t CountRecentUV(db::Database* db, int64_t site_id, int64_t window_sec, bool bots_excluded, int64_t now);
// Today's (page views, visitors), today in the site's zone (nullptr: the server's): the stored
// daily row when there is one, else counted live from the site's midnight.
std::pair<int64_t, int64_t> CountTodayTotals(db::Database* db, int64_t site_id, bool bots_excluded,
                                             int64_t now, const util::TimeZone* zone = nullptr);
struct RealtimeFigures {
  int64_t online = 0;
  int64_t uv_5m = 0;
  int64_t pv_5m = 0;
  int64_t today_pv = 0;
  int64_t today_uv = 0;
  std::vector<RankRow> hot_pages;  // dim_key, pv
};
RealtimeFigures load_realtime(db::Database* db, int64_t site_id, bool bots_excluded, int64_t now,
                              const util::TimeZone* zone = nullptr);

// Goals of the range with their conversions (the Goals list of the goals page).
tmpl::Value goal_rows(const ReportScope& s);
// Funnels with their step rows (the Funnels list of the funnels page).
tmpl::Value funnel_rows(const ReportScope& s);
// The steps of the funnel form, or the message of the first problem.
std::variant<std::vector<pipeline::FunnelStep>, FormMessage> parseFunnelStepsForm(http::Request& r);

// Heatmap: every key but the frame's and CSRFToken. viewport picks the heat grid ("default" for
// wide windows, "narrow" for phones and tablets); empty: the wide one, or the narrow one when only
// it has clicks.
void heatmap_data(DataMap& data, db::Database* db, int64_t site_id, const std::optional<db::Row>& site,
                  const std::string& from, const std::string& to, const std::string& url_template,
                  std::string_view viewport = {});
// Adds has_rect and rect_left/top/width/height to the element rows whose selector hash has a
// usable box (the newest one wins).
void attachElementRects(db::Database* db, std::vector<DataMap>& elements, int64_t site_id, int64_t from,
                        int64_t to, const std::string& url_template);

}  // namespace zb::reports
