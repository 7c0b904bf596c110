/*
 * Holds the SQL for the daily click, heat-bucket and scroll-depth tables, plus one thin function
 * per query that binds a site and an inclusive day range and runs it. Each function builds its
 * arguments with scoped, which puts site_id, from and to first and then the query's own values.
 * Database errors are passed back unchanged.
 */
#include "reports/heatmap_store.h"

namespace zb::reports {

namespace {

// LIMIT is the last placeholder, so limit is bound as the fourth argument, after the three scope
// values.
constexpr std::string_view kClickTemplates = R"sql(
SELECT url_template, SUM(clicks) AS clicks FROM zb_element_clicks_daily
WHERE site_id = ? AND day >= ? AND day <= ?
GROUP BY url_template
ORDER BY clicks DESC
LIMIT ?)sql";

constexpr std::string_view kElementClicks = R"sql(
SELECT selector_hash, label, SUM(clicks) AS clicks FROM zb_element_clicks_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND url_template = ?
GROUP BY selector_hash, label
ORDER BY clicks DESC
LIMIT ?)sql";

// There is no grouping, so a selector_hash appears once per stored row that has a box. Ordering by
// day, then id, keeps the row order repeatable.
constexpr std::string_view kElementRects = R"sql(
SELECT selector_hash, rect_x, rect_y, rect_w, rect_h FROM zb_element_clicks_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND url_template = ? AND rect_w > 0 AND rect_h > 0
ORDER BY day, id)sql";

constexpr std::string_view kHeatCells = R"sql(
SELECT x_bucket, y_bucket, SUM(clicks) AS clicks FROM zb_heat_buckets
WHERE site_id = ? AND day >= ? AND day <= ? AND url_template = ? AND viewport_bucket = ?
GROUP BY x_bucket, y_bucket)sql";

constexpr std::string_view kHeatGrids = R"sql(
SELECT viewport_bucket, SUM(clicks) AS clicks FROM zb_heat_buckets
WHERE site_id = ? AND day >= ? AND day <= ? AND url_template = ?
GROUP BY viewport_bucket)sql";

// An aggregate without GROUP BY returns exactly one row even when no day matches, and then every
// sum is NULL.
constexpr std::string_view kScrollBands = R"sql(
SELECT SUM(d25) AS d25, SUM(d50) AS d50, SUM(d75) AS d75, SUM(d100) AS d100 FROM zb_scroll_depth_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND url_template = ?)sql";

// Templates are ranked by the total of all four bands, not by any single band.
constexpr std::string_view kScrollTemplates = R"sql(
SELECT url_template, SUM(d25) AS d25, SUM(d50) AS d50, SUM(d75) AS d75, SUM(d100) AS d100
FROM zb_scroll_depth_daily
WHERE site_id = ? AND day >= ? AND day <= ?
GROUP BY url_template
ORDER BY SUM(d25) + SUM(d50) + SUM(d75) + SUM(d100) DESC
LIMIT ?)sql";

// Every query begins with site_id = ?, day >= ? and day <= ?, so rest must list the remaining
// placeholders in order. For example, element_clicks binds {site_id, from, to, url_template,
// limit}.
db::Args scoped(const HeatScope& s, std::initializer_list<db::Value> rest) {
  db::Args a = {s.site_id, s.from, s.to};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

}  // namespace

Result<db::Rows> click_templates(db::Database& database, const HeatScope& scope, int64_t limit) {
  return database.GetAllPrepared(kClickTemplates, scoped(scope, {limit}));
}

Result<db::Rows> element_clicks(db::Database& database, const HeatScope& scope,
                                const std::string& url_template, int64_t limit) {
  return database.GetAllPrepared(kElementClicks, scoped(scope, {url_template, limit}));
}

Result<db::Rows> element_rects(db::Database& database, const HeatScope& scope,
                               const std::string& url_template) {
  return database.GetAllPrepared(kElementRects, scoped(scope, {url_template}));
}

Result<db::Rows> heat_cells(db::Database& database, const HeatScope& scope, const std::string& url_template,
                            std::string_view viewport) {
  // The viewport view is copied into a std::string before it is bound as a value.
  return database.GetAllPrepared(kHeatCells, scoped(scope, {url_template, std::string(viewport)}));
}

Result<db::Rows> heat_grids(db::Database& database, const HeatScope& scope, const std::string& url_template) {
  return database.GetAllPrepared(kHeatGrids, scoped(scope, {url_template}));
}

Result<db::Row> scroll_bands(db::Database& database, const HeatScope& scope,
                             const std::string& url_template) {
  auto row = database.GetRowPrepared(kScrollBands, scoped(scope, {url_template}));
  // A database failure is forwarded as is; only a successful read goes on to the row check below.
  if (!row) return std::unexpected(row.error());
  // If no row comes back, the caller gets an empty Row rather than an error.
  return row->value_or(db::Row{});
}

Result<db::Rows> scroll_templates(db::Database& database, const HeatScope& scope, int64_t limit) {
  return database.GetAllPrepared(kScrollTemplates, scoped(scope, {limit}));
}

}  // namespace zb::reports
