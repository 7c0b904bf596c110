// GET /user/pages: template pages.html. Top pages of the range from the roll-up, the days it has
// not covered counted live from the page views; entry and exit pages from the roll-up, the days
// it has not covered from the sessions, else rebuilt from the page views.
#include "core/locale.h"
#include "core/page/render.h"
#include "reports/events_store.h"
#include "reports/handlers.h"
#include "reports/report_data.h"
#include "reports/report_page.h"

namespace zb::reports {

namespace {

constexpr int64_t kMaxTopPages = 50;

std::vector<RankRow> top_pages(const ReportScope& s) {
  return load_dim_or_live(s, "page", kMaxTopPages, "live top pages",
                          [&](int64_t start, int64_t end, int64_t limit) {
                            return live_pages(*s.db, s.site_id, start, end, s.exclude_bots, limit);
                          });
}

}  // namespace

void pages_data(DataMap& data, const ReportScope& s, const sites::UsageQuota& usage) {
  data["TopPages"] = rank_value(top_pages(s));
  auto [entries, exits] = loadEntryExitDims(s);
  data["Entries"] = rank_value(entries);
  data["Exits"] = rank_value(exits);
  data["ExcludeBots"] = s.exclude_bots;
  data["Usage"] = sites::usage_value(usage);
}

void HandleUserPages(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto page = start_report_page(r, w, "nav_pages", "pages");
  if (!page) return;
  pages_data(page->data(), page->scope, sites::loadUsageQuota(page->user.UserID));
  core::Render(w, "pages.html", page->record);
}

}  // namespace zb::reports
