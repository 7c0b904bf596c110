// GET /user/events: template events.html. Custom events of the range from the roll-up, the days
// it has not covered counted live; q keeps only the event of exactly that name among the top 100.
#include <algorithm>

#include "core/locale.h"
#include "core/page/render.h"
#include "reports/events_store.h"
#include "reports/handlers.h"
#include "reports/report_data.h"
#include "reports/report_page.h"

namespace zb::reports {

namespace {

constexpr int64_t kMaxEvents = 100;

std::vector<RankRow> custom_events(const ReportScope& s) {
  return load_dim_or_live(s, "event", kMaxEvents, "live events",
                          [&](int64_t start, int64_t end, int64_t limit) {
                            return live_custom_events(*s.db, s.site_id, start, end, s.exclude_bots, limit);
                          });
}

}  // namespace

void events_data(DataMap& data, const ReportScope& s, const std::string& q) {
  std::vector<RankRow> rows = custom_events(s);
  if (!q.empty()) std::erase_if(rows, [&](const RankRow& r) { return r.dim_key != q; });
  data["Events"] = rank_value(rows);
  data["ExcludeBots"] = s.exclude_bots;
  data["FilterName"] = q;
}

void HandleUserEvents(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto page = start_report_page(r, w, "nav_events", "events");
  if (!page) return;
  events_data(page->data(), page->scope, r.query.get("q"));
  core::Render(w, "events.html", page->record);
}

}  // namespace zb::reports
