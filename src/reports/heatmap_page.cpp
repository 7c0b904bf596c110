// GET /user/heatmap: template heatmap.html. For one page template of the site (url_template, else
// the one with the most element clicks in the range): the most clicked elements with their boxes
// on the page, the click heat over a 20 by 20 grid and the scroll-depth bands. Reads only the
// worker's day tables, which never count bots: there is no live fallback and no bot switch.
#include <algorithm>
#include <map>
#include <set>

#include "core/locale.h"
#include "core/page/render.h"
#include "core/web/session.h"
#include "db/convert.h"
#include "pipeline/classify/privacy.h"
#include "pipeline/rollup/heat_rollup.h"
#include "reports/handlers.h"
#include "reports/heatmap_store.h"
#include "reports/range_stats.h"
#include "reports/report_data.h"
#include "reports/report_page.h"
#include "sites/day_range.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::reports {

namespace {

constexpr int64_t kMaxTemplates = 50;
constexpr int64_t kMaxElements = 40;
constexpr int64_t kMaxScrollTemplates = 20;
constexpr int64_t kMaxBoxes = 12;

void log_failure(std::string_view what, int64_t site_id, const Error& e) {
  util::logf("[heatmap] %s site=%d: %v", what, site_id, e.message);
}

tmpl::Value band(const db::Value& v) {
  return is_null(v) ? tmpl::Value() : tmpl::Value(toInt64Any(v));
}

// The tracking script reports each depth it passes (25, 50, 75, 100) once per page view, and the
// roll-up counts each visitor's depth once: every band already holds the visitors who reached that
// depth, so the page shows r25 = d25, r50 = d50, and so on (null stays null).
void add_reached(DataMap& m) {
  static constexpr const char* kBands[] = {"d25", "d50", "d75", "d100"};
  static constexpr const char* kReached[] = {"r25", "r50", "r75", "r100"};
  for (size_t i = 0; i < 4; ++i) {
    const tmpl::Value& v = m[kBands[i]];
    m[kReached[i]] = v.is_null() ? tmpl::Value() : tmpl::Value(v.as_int());
  }
}

DataMap bands_of(const db::Row& r) {
  DataMap m = {
      {"d25", band(r["d25"])}, {"d50", band(r["d50"])}, {"d75", band(r["d75"])}, {"d100", band(r["d100"])}};
  add_reached(m);
  return m;
}

// The pages the report can show: those with element clicks in the range, most clicks first, then
// those with scroll data only, most scrolled first (clicks 0).
std::vector<DataMap> page_choices(db::Database& database, const HeatScope& scope, int64_t site_id) {
  std::vector<DataMap> out;
  std::set<std::string> seen;
  if (auto rows = click_templates(database, scope, kMaxTemplates); !rows) {
    log_failure("templates", site_id, rows.error());
  } else {
    for (const auto& r : *rows) {
      std::string tpl = db::toStr(r["url_template"]);
      seen.insert(tpl);
      out.push_back({{"url_template", std::move(tpl)}, {"clicks", toInt64Any(r["clicks"])}});
    }
  }
  if (auto rows = scroll_templates(database, scope, kMaxTemplates); !rows) {
    log_failure("scroll templates", site_id, rows.error());
  } else {
    for (const auto& r : *rows) {
      std::string tpl = db::toStr(r["url_template"]);
      if (seen.insert(tpl).second) out.push_back({{"url_template", std::move(tpl)}, {"clicks", 0}});
    }
  }
  return out;
}

tmpl::Value map_list(std::vector<DataMap> rows) {
  tmpl::Value::List list;
  list.reserve(rows.size());
  for (auto& m : rows) list.emplace_back(std::move(m));
  return tmpl::Value(std::move(list));
}

}  // namespace

void attachElementRects(db::Database* database, std::vector<DataMap>& elements, int64_t site_id, int64_t from,
                        int64_t to, const std::string& url_template) {
  if (!database || elements.empty()) return;
  auto rows = element_rects(*database, {site_id, from, to}, url_template);
  if (!rows) return log_failure("element boxes", site_id, rows.error());
  std::map<std::string, pipeline::ElementRect> boxes;
  for (const auto& r : *rows) {
    auto box = pipeline::SanitizeElementRect(toInt64Any(r["rect_x"]), toInt64Any(r["rect_y"]),
                                             toInt64Any(r["rect_w"]), toInt64Any(r["rect_h"]));
    if (box) boxes[db::toStr(r["selector_hash"])] = *box;
  }
  for (auto& el : elements) {
    const auto* hash = &el["selector_hash"];
    auto found = boxes.find(hash->as_text());
    if (found == boxes.end()) continue;
    const pipeline::ElementRect& b = found->second;
    el["has_rect"] = true;
    el["rect_left"] = pipeline::RectPct(b.X);
    el["rect_top"] = pipeline::RectPct(b.Y);
    el["rect_width"] = pipeline::RectPct(b.W);
    el["rect_height"] = pipeline::RectPct(b.H);
  }
}

void heatmap_data(DataMap& data, db::Database* database, int64_t site_id, const std::optional<db::Row>& site,
                  const std::string& from, const std::string& to, const std::string& url_template,
                  std::string_view viewport) {
  const auto [day_from, day_to] = sites::dayRangeInts(from, to);
  const HeatScope scope{site_id, day_from, day_to};
  std::string tpl = url_template;
  std::vector<DataMap> templates, elements, buckets, scroll_list;
  DataMap scroll = {{"d25", 0}, {"d50", 0}, {"d75", 0}, {"d100", 0}};
  add_reached(scroll);
  const bool queries = database && site_id > 0;
  int64_t wide_clicks = 0, narrow_clicks = 0;

  if (queries) {
    templates = page_choices(*database, scope, site_id);
    // Unless one is asked for, the page with the most clicks is shown; a site with scroll data only
    // shows none (its pages are listed below, each a link).
    if (tpl.empty() && !templates.empty() && templates.front()["clicks"].as_int() > 0)
      tpl = templates.front()["url_template"].as_text();
    // The list always holds the page the card shows, even one without data in the range.
    const bool listed = std::any_of(templates.begin(), templates.end(),
                                    [&](DataMap& m) { return m["url_template"].as_text() == tpl; });
    if (!tpl.empty() && !listed) templates.insert(templates.begin(), {{"url_template", tpl}, {"clicks", 0}});
  }

  if (queries && !tpl.empty()) {
    if (auto rows = element_clicks(*database, scope, tpl, kMaxElements); !rows) {
      log_failure("elements", site_id, rows.error());
    } else {
      for (const auto& r : *rows)
        elements.push_back({{"selector_hash", db::toStr(r["selector_hash"])},
                            {"label", pipeline::SanitizeClickLabel(db::toStr(r["label"]))},
                            {"clicks", toInt64Any(r["clicks"])}});
    }
    attachElementRects(database, elements, site_id, day_from, day_to, tpl);
    if (auto rows = heat_grids(*database, scope, tpl); !rows) {
      log_failure("heat grids", site_id, rows.error());
    } else {
      for (const auto& r : *rows) {
        const std::string bucket = db::toStr(r["viewport_bucket"]);
        if (bucket == pipeline::kDefaultViewportBucket) wide_clicks = toInt64Any(r["clicks"]);
        if (bucket == pipeline::kNarrowViewportBucket) narrow_clicks = toInt64Any(r["clicks"]);
      }
    }
    if (viewport != pipeline::kNarrowViewportBucket && viewport != pipeline::kDefaultViewportBucket)
      viewport = wide_clicks == 0 && narrow_clicks > 0 ? pipeline::kNarrowViewportBucket
                                                       : pipeline::kDefaultViewportBucket;
    if (auto rows = heat_cells(*database, scope, tpl, viewport); !rows) {
      log_failure("heat cells", site_id, rows.error());
    } else {
      for (const auto& r : *rows)
        buckets.push_back({{"x_bucket", toInt64Any(r["x_bucket"])},
                           {"y_bucket", toInt64Any(r["y_bucket"])},
                           {"clicks", toInt64Any(r["clicks"])}});
    }
    if (auto row = scroll_bands(*database, scope, tpl); !row)
      log_failure("scroll bands", site_id, row.error());
    else
      scroll = bands_of(*row);
    scroll_list.push_back(scroll);
  } else if (queries) {
    if (auto rows = scroll_templates(*database, scope, kMaxScrollTemplates); !rows) {
      log_failure("scroll templates", site_id, rows.error());
    } else {
      for (const auto& r : *rows) {
        DataMap m = bands_of(r);
        m["url_template"] = db::toStr(r["url_template"]);
        scroll_list.push_back(std::move(m));
      }
    }
  }

  int64_t top = 1, elem_total = 0, bucket_total = 0, boxes = 0;
  for (const auto& el : elements) top = std::max(top, el.at("clicks").as_int());
  for (size_t i = 0; i < elements.size(); ++i) {
    DataMap& el = elements[i];
    const int64_t clicks = el["clicks"].as_int();
    el["pct"] = clicks * 100 / top;
    el["rank"] = static_cast<int64_t>(i + 1);
    elem_total += clicks;
    if (i < static_cast<size_t>(kMaxBoxes) && el.contains("has_rect")) boxes++;
  }
  for (const auto& b : buckets) bucket_total += b.at("clicks").as_int();

  const double rate =
      site ? pipeline::heat_sample_rate_of((*site)["heat_sample_rate"]) : pipeline::kDefaultHeatSampleRate;
  // Truncated, with a margin for the binary form of the rate: 0.29 shows 29, not 28.
  int64_t pct = static_cast<int64_t>(rate * 100 + 1e-9);
  if (rate > 0 && pct < 1) pct = 1;

  data["URLTemplate"] = tpl;
  data["Templates"] = map_list(std::move(templates));
  data["Elements"] = map_list(std::move(elements));
  data["Buckets"] = map_list(std::move(buckets));
  // The grid shown and the sampled clicks of each grid, for the switch between them.
  data["Viewport"] =
      std::string(viewport == pipeline::kNarrowViewportBucket ? pipeline::kNarrowViewportBucket
                                                              : pipeline::kDefaultViewportBucket);
  data["Grids"] = tmpl::Value::list({
      tmpl::Value::map(
          {{"viewport", std::string(pipeline::kDefaultViewportBucket)}, {"clicks", wide_clicks}}),
      tmpl::Value::map(
          {{"viewport", std::string(pipeline::kNarrowViewportBucket)}, {"clicks", narrow_clicks}}),
  });
  data["Scroll"] = tmpl::Value(std::move(scroll));
  data["ScrollList"] = map_list(std::move(scroll_list));
  data["HeatSampleRate"] = rate;
  data["HeatSamplePct"] = pct;
  data["GridSize"] = pipeline::kHeatGridCells;
  data["MaxBoxes"] = kMaxBoxes;
  data["BoxCount"] = boxes;
  data["ElemTotal"] = elem_total;
  data["BucketTotal"] = bucket_total;
}

void HandleUserHeatmap(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto page = start_report_page(r, w, "nav_heatmap", "heatmap");
  if (!page) return;
  const std::string csrf = core::EnsureCSRFCookie(w, r);
  page->record.CSRFToken = csrf;
  DataMap& data = page->data();
  heatmap_data(data, page->db.get(), page->ctx.SiteID, page->ctx.Site, page->ctx.DayFrom, page->ctx.DayTo,
               util::trim(r.query.get("url_template")), util::trim(r.query.get("viewport")));
  data["CSRFToken"] = csrf;
  core::Render(w, "heatmap.html", page->record);
}

}  // namespace zb::reports
