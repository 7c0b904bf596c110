// GET /user/sources: template sources.html. Traffic channels (bots always included, each in its
// bucket: "bot", "search" for organic search, "human" for the rest) and search keywords of the
// range, from the daily dimension roll-up only.
#include "core/locale.h"
#include "core/page/render.h"
#include "reports/handlers.h"
#include "reports/report_data.h"
#include "reports/report_page.h"

namespace zb::reports {

namespace {

constexpr int64_t kMaxKeywords = 50;

}  // namespace

void sources_data(DataMap& data, const ReportScope& s, const sites::UsageQuota& usage) {
  int64_t human = 0, search = 0, bot = 0;
  tmpl::Value::List channels;
  for (const auto& row : load_dim(s, "channel", 0)) {
    const std::string bucket = channel_bucket(row.dim_key);
    (bucket == "bot" ? bot : bucket == "search" ? search : human) += row.pv;
    channels.push_back(
        tmpl::Value::map({{"key", row.dim_key}, {"pv", row.pv}, {"uv", row.uv}, {"bucket", bucket}}));
  }
  data["Human"] = human;
  data["Search"] = search;
  data["Bot"] = bot;
  data["NonBot"] = human + search;
  data["Channels"] = tmpl::Value(std::move(channels));
  data["Keywords"] = rank_value(load_dim(s, "search_keyword", kMaxKeywords));
  data["ExcludeBots"] = s.exclude_bots;
  data["Usage"] = sites::usage_value(usage);
}

void HandleUserSources(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto page = start_report_page(r, w, "nav_sources", "sources");
  if (!page) return;
  sources_data(page->data(), page->scope, sites::loadUsageQuota(page->user.UserID));
  core::Render(w, "sources.html", page->record);
}

}  // namespace zb::reports
