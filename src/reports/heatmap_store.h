#pragma once
// All SQL of the click, heat and scroll day tables as the heatmap page reads them
// (zb_element_clicks_daily, zb_heat_buckets, zb_scroll_depth_daily). Days are YYYYMMDD
// integers, both ends inclusive; these tables never count bots.
#include <cstdint>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace zb::reports {

struct HeatScope {
  int64_t site_id = 0;
  int64_t from = 0;  // first day YYYYMMDD
  int64_t to = 0;    // last day YYYYMMDD
};

// url_template, clicks (summed element clicks) of the site's templates, most clicks first.
Result<db::Rows> click_templates(db::Database& db, const HeatScope& scope, int64_t limit);
// selector_hash, label, clicks of one template's elements grouped by hash and label, most first.
Result<db::Rows> element_clicks(db::Database& db, const HeatScope& scope, const std::string& url_template,
                                int64_t limit);
// selector_hash, rect_x, rect_y, rect_w, rect_h of the template's rows with a box (rect_w and
// rect_h above 0), oldest day first and by id within a day.
Result<db::Rows> element_rects(db::Database& db, const HeatScope& scope, const std::string& url_template);
// x_bucket, y_bucket, clicks of the template's cells of one viewport bucket ("default", "narrow").
Result<db::Rows> heat_cells(db::Database& db, const HeatScope& scope, const std::string& url_template,
                            std::string_view viewport);
// viewport_bucket and clicks (sum in the range) of each grid the template has cells on.
Result<db::Rows> heat_grids(db::Database& db, const HeatScope& scope, const std::string& url_template);
// One row d25, d50, d75, d100 of the template's band sums (each NULL without rows).
Result<db::Row> scroll_bands(db::Database& db, const HeatScope& scope, const std::string& url_template);
// url_template, d25, d50, d75, d100 of the site's templates, largest total of the bands first.
Result<db::Rows> scroll_templates(db::Database& db, const HeatScope& scope, int64_t limit);

}  // namespace zb::reports
