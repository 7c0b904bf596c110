/*
 * Reads today's non-bot click and scroll events of one site from the event tables and upserts
 * three kinds of daily figures: clicks per page element with its label and box, sampled click
 * counts per grid cell and viewport bucket, and scroll-depth bands per page template.
 * aggHeatAndScroll finds the local midnight and day and loads the sample rate, then runs
 * aggClicksHeat and aggScrollDepth. Each reads rows up to a per-pass cap, turns every row into a
 * StoredEvent, feeds it to its tally and writes the tally. Event properties come from stored JSON
 * and are read through lenient helpers that fall back to zero or empty values.
 */
#include "pipeline/rollup/heat_rollup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "pipeline/classify/classify.h"
#include "pipeline/classify/privacy.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "pipeline/multi_row.h"
#include "pipeline/rollup/agg_values.h"
#include "pipeline/rollup/rollup_log.h"
#include "util/json.h"
#include "util/sql_text.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// Labels are cut with utf8_cut_bytes to at most this many bytes before they are stored.
constexpr size_t kLabelMaxBytes = 80;

constexpr std::string_view kSelectHeatSampleRate = R"sql(
SELECT heat_sample_rate FROM zb_sites WHERE id = ?)sql";

// {table}: one event table; the rest of the rows come from the next table of the range.
constexpr std::string_view kSelectClicks = R"sql(
SELECT id, path, url_template, props_json, visitor_id FROM `{table}`
WHERE site_id = ? AND ts >= ? AND event_type = 'click' AND is_bot = 0
LIMIT {limit})sql";

// The same columns as the click read, so read_stored_event serves both kinds of row.
constexpr std::string_view kSelectScrolls = R"sql(
SELECT id, path, url_template, props_json, visitor_id FROM `{table}`
WHERE site_id = ? AND ts >= ? AND event_type = 'scroll' AND is_bot = 0
LIMIT {limit})sql";

// Counts are replaced, not added, because each pass counts again from the day's start. A label
// only replaces the stored one when the new one is not empty.
constexpr RowsInsert kUpsertElementClicks = {
    .head =
        "INSERT INTO zb_element_clicks_daily (site_id, url_template, selector_hash, label, clicks, day, "
        "rect_x, rect_y, rect_w, rect_h) VALUES ",
    .tuple = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    // A box replaces the stored one only when the pass saw a usable one (rect_w above 0).
    .tail =
        " ON DUPLICATE KEY UPDATE clicks = VALUES(clicks), "
        "label = IF(VALUES(label) <> '', VALUES(label), label), "
        "rect_x = IF(VALUES(rect_w) > 0, VALUES(rect_x), rect_x), "
        "rect_y = IF(VALUES(rect_w) > 0, VALUES(rect_y), rect_y), "
        "rect_h = IF(VALUES(rect_w) > 0, VALUES(rect_h), rect_h), "
        "rect_w = IF(VALUES(rect_w) > 0, VALUES(rect_w), rect_w)",
    .width = 10,
};

// Elements whose only box of the pass came from a narrow window: that box fills in a row without
// one and never replaces a stored box (which may be a wide window's).
constexpr RowsInsert kUpsertElementClicksNarrowBox = {
    .head = kUpsertElementClicks.head,
    .tuple = kUpsertElementClicks.tuple,
    .tail =
        " ON DUPLICATE KEY UPDATE clicks = VALUES(clicks), "
        "label = IF(VALUES(label) <> '', VALUES(label), label), "
        "rect_x = IF(rect_w = 0, VALUES(rect_x), rect_x), "
        "rect_y = IF(rect_w = 0, VALUES(rect_y), rect_y), "
        "rect_h = IF(rect_w = 0, VALUES(rect_h), rect_h), "
        "rect_w = IF(rect_w = 0, VALUES(rect_w), rect_w)",
    .width = 10,
};

// Cell counts are replaced as well; only sampled clicks reach this table.
constexpr RowsInsert kUpsertHeatBuckets = {
    .head =
        "INSERT INTO zb_heat_buckets (site_id, url_template, viewport_bucket, x_bucket, y_bucket, clicks, "
        "day) VALUES ",
    .tuple = "(?, ?, ?, ?, ?, ?, ?)",
    .tail = " ON DUPLICATE KEY UPDATE clicks = VALUES(clicks)",
    .width = 7,
};

constexpr RowsInsert kUpsertScrollDepth = {
    .head = "INSERT INTO zb_scroll_depth_daily (site_id, url_template, day, d25, d50, d75, d100) VALUES ",
    .tuple = "(?, ?, ?, ?, ?, ?, ?)",
    .tail =
        " ON DUPLICATE KEY UPDATE d25 = VALUES(d25), d50 = VALUES(d50), d75 = VALUES(d75), "
        "d100 = VALUES(d100)",
    .width = 7,
};

// Returns null both for a value that is not an object and for a missing key, so callers only need
// one check.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Gives back an empty object on text nested too deep, on a parse failure and on any JSON that is
// not an object, so every later lookup falls back to its default.
nlohmann::json decode_props(const std::string& text) {
  // Stored properties are outside data too: the depth limit applies before anything is built.
  if (util::json_nesting_exceeds(text, util::kJsonMaxDepth)) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

StoredEvent read_stored_event(const db::Row& r) {
  return stored_event(toInt64(r["id"]), toStr(r["path"]), toStr(r["url_template"]), toStr(r["props_json"]),
                      toStr(r["visitor_id"]));
}

// At most `limit` of the site's events of one type since start, table by table.
Result<db::Rows> read_today_events(db::Database& database, util::SqlText<"table", "limit"> sql,
                                   int64_t site_id, int64_t start, size_t limit) {
  // Gathers rows table by table and stops once the cap is met.
  auto tables = eventTablesForRange(database, start, 0);
  if (!tables) return std::unexpected(tables.error());
  db::Rows out;
  for (const auto& table : *tables) {
    if (out.size() >= limit) break;
    // Only names that pass is_event_table_name are placed into the SQL text.
    if (!is_event_table_name(table)) continue;
    // Each table is asked only for the rows still missing. With a cap of 1000 and 700 rows from
    // the first table, the second is asked for 300.
    auto rows = database.GetAllPrepared(sql.place(table, limit - out.size()), {site_id, start});
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) out.push_back(std::move(r));
  }
  return out;
}

// The fraction is clamped to 0..1 and scaled by kHeatGridCells. An exact 1.0 would land one past
// the grid, so it is clamped into the last cell.
int heat_cell(double fraction) {
  const double f = std::clamp(fraction, 0.0, 1.0);
  return std::clamp(static_cast<int>(f * kHeatGridCells), 0, kHeatGridCells - 1);
}

}  // namespace

// Takes a number, or a string that parses as one; every other kind of value, and NaN, gives 0.
// Infinities pass through.
double mapFloatAny(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return 0;
  double d = 0;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    d = util::parse_double(v->get_ref<const std::string&>()).value_or(0);
  }
  return std::isnan(d) ? 0 : d;
}

int64_t mapIntAny(const nlohmann::json& object, std::string_view key) {
  const double d = mapFloatAny(object, key);
  // The bounds are about 2^63, so the cast stays within int64_t. Infinite or out-of-range values
  // give 0, and the cast truncates, so 3.9 gives 3.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(d);
}

// Missing or null gives an empty string and strings are returned as they are. Numbers are written
// out as integers; booleans, arrays and objects give "0".
std::string mapStrAny(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(toInt64(db::Value(v->get<uint64_t>())));
  if (v->is_number_float()) return std::to_string(toInt64(db::Value(v->get<double>())));
  return "0";
}

// A double or float is used as it is, a string is trimmed and parsed, and any other kind of value
// takes kDefaultHeatSampleRate. Values that are not above zero, NaN included, also take the
// default, and the result is capped at 1. So "0.25" gives 0.25, "2" gives 1 and "-1" gives the
// default.
double heat_sample_rate_of(const db::Value& value) {
  double rate = kDefaultHeatSampleRate;
  if (const auto* d = std::get_if<double>(&value)) {
    rate = *d;
  } else if (const auto* f = std::get_if<float>(&value)) {
    rate = *f;
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    const double parsed = util::parse_double(util::trim_view(*s)).value_or(0);
    rate = parsed > 0 ? parsed : kDefaultHeatSampleRate;
  }
  if (!(rate > 0)) rate = kDefaultHeatSampleRate;  // NaN too
  return std::min(rate, 1.0);
}

// Both a failed read (which is logged) and a missing site row end in the default rate.
double loadHeatSampleRate(db::Database& database, int64_t site_id) {
  auto v = database.GetOnePrepared(kSelectHeatSampleRate, {site_id});
  if (!v) log_rollup_failure("heat sample rate", site_id, v.error());
  return heat_sample_rate_of(v && v->has_value() ? **v : db::Value());
}

// Only a known positive width below kWideViewportPx counts as narrow; a missing or zero width goes
// to the default bucket.
std::string_view viewport_bucket(int64_t viewport_w) {
  return viewport_w > 0 && viewport_w < kWideViewportPx ? kNarrowViewportBucket : kDefaultViewportBucket;
}

// Hashes the key with 32-bit FNV-1a and maps it to one of 10000 steps in [0, 0.9999]. A key passes
// when the rate is above its step, so rate 0.25 keeps the keys whose step is below 0.25. The same
// key gets the same answer on every pass.
bool samplePass(std::string_view key, double rate) {
  if (rate >= 1) return true;
  if (rate <= 0) return false;
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return rate > static_cast<double>(h % 10000) / 10000.0;
}

// An event stored without a template gets one derived from its path.
StoredEvent stored_event(int64_t id, std::string_view path, std::string url_template,
                         std::string_view props_json, std::string visitor_id) {
  StoredEvent ev;
  ev.id = id;
  ev.tpl = std::move(url_template);
  if (ev.tpl.empty()) ev.tpl = URLTemplate(path);
  ev.visitor_id = std::move(visitor_id);
  ev.props = decode_props(std::string(props_json));
  return ev;
}

// Every click of an element that is kept counts toward its element row, while only sampled clicks
// count toward the grid. A click is dropped for its selector, or when the sanitised label is the
// hidden text and the raw text looks like a secret.
void ClickHeatTally::add(const StoredEvent& ev) {
  const std::string selector = mapStrAny(ev.props, "selector");
  if (ShouldDropClickBySelector(selector)) return;
  const std::string text = mapStrAny(ev.props, "text");
  const std::string label = SanitizeClickLabel(text);
  if (label == kHiddenClickText && LooksLikeSecretClickText(text)) return;

  // Elements are keyed by template and selector hash. The first click sets the label, and a later
  // click only fills it while it is still empty.
  Element& el = elements_[{ev.tpl, SelectorHash(selector)}];
  ++el.clicks;
  if (el.label.empty()) el.label = std::string(util::utf8_cut_bytes(label, kLabelMaxBytes));
  const auto box =
      NormalizeElementRect(mapIntAny(ev.props, "rx"), mapIntAny(ev.props, "ry"), mapIntAny(ev.props, "rw"),
                           mapIntAny(ev.props, "rh"), mapIntAny(ev.props, "vw"));
  // A later box replaces an earlier one of the pass, except that a narrow window's never replaces
  // a wide window's.
  if (box && box->UsableForGrid() && (box->FromWideViewport() || !el.has_box || !el.box.FromWideViewport())) {
    el.box = *box;
    el.has_box = true;
  }
  // The sample key joins the event id and the visitor id, so the choice for an event stays the
  // same across passes.
  if (samplePass(fmt::format("{}:{}", ev.id, ev.visitor_id), rate_)) {
    ++cells_[{ev.tpl, heat_cell(mapFloatAny(ev.props, "x")), heat_cell(mapFloatAny(ev.props, "y")),
              std::string(viewport_bucket(mapIntAny(ev.props, "vw")))}];
  }
}

// Elements whose kept box came from a narrow window use the narrow upsert. All others use the main
// one, including elements with no box, whose zero width leaves the stored box in place.
void ClickHeatTally::write(db::Database& database, int64_t site_id, int64_t day) const {
  db::Args element_args, narrow_box_args;
  for (const auto& [key, el] : elements_) {
    const ElementRect box = el.has_box ? el.box : ElementRect{};
    db::Args& args = el.has_box && !box.FromWideViewport() ? narrow_box_args : element_args;
    args.insert(args.end(),
                {site_id, key.first, key.second, el.label, el.clicks, day, box.X, box.Y, box.W, box.H});
  }
  db::Args cell_args;
  for (const auto& [key, clicks] : cells_) {
    const auto& [tpl, xb, yb, viewport] = key;
    cell_args.insert(cell_args.end(), {site_id, tpl, viewport, int64_t{xb}, int64_t{yb}, clicks, day});
  }
  log_if_failed("element clicks write", site_id,
                write_rows_retrying(database.raw_pool(), kUpsertElementClicks, element_args));
  log_if_failed("element clicks write", site_id,
                write_rows_retrying(database.raw_pool(), kUpsertElementClicksNarrowBox, narrow_box_args));
  log_if_failed("heat buckets write", site_id,
                write_rows_retrying(database.raw_pool(), kUpsertHeatBuckets, cell_args));
}

// Non-positive depths are ignored. The seen set counts each visitor, template and depth only once.
// A visitor who reports 50 twice adds one to d50, but reports of 50 and 75 add one to each band. A
// depth of 60 lands in d50, and a depth of 10 lands in no band.
void ScrollTally::add(const StoredEvent& ev) {
  const int64_t depth = mapIntAny(ev.props, "depth");
  if (depth <= 0) return;
  if (!seen_.insert(fmt::format("{}|{}|{}", ev.visitor_id, ev.tpl, depth)).second) return;
  Bands& b = bands_[ev.tpl];
  if (depth >= 100) {
    ++b.d100;
  } else if (depth >= 75) {
    ++b.d75;
  } else if (depth >= 50) {
    ++b.d50;
  } else if (depth >= 25) {
    ++b.d25;
  }
}

void ScrollTally::write(db::Database& database, int64_t site_id, int64_t day) const {
  db::Args args;
  for (const auto& [tpl, b] : bands_)
    args.insert(args.end(), {site_id, tpl, day, b.d25, b.d50, b.d75, b.d100});
  log_if_failed("scroll depth write", site_id,
                write_rows_retrying(database.raw_pool(), kUpsertScrollDepth, args));
}

// When the read fails, the failure is logged and nothing is written.
void aggClicksHeat(db::Database& database, int64_t site_id, int64_t start, int64_t day, double rate) {
  auto rows = read_today_events(database, kSelectClicks, site_id, start, kMaxClickRowsPerPass);
  if (!rows) return log_rollup_failure("clicks", site_id, rows.error());
  ClickHeatTally tally(rate);
  for (const auto& r : *rows) tally.add(read_stored_event(r));
  tally.write(database, site_id, day);
}

void aggScrollDepth(db::Database& database, int64_t site_id, int64_t start, int64_t day) {
  auto rows = read_today_events(database, kSelectScrolls, site_id, start, kMaxScrollRowsPerPass);
  if (!rows) return log_rollup_failure("scroll", site_id, rows.error());
  ScrollTally tally;
  for (const auto& r : *rows) tally.add(read_stored_event(r));
  tally.write(database, site_id, day);
}

// Both roll-ups share the start and day of the local day of `now`; the sample rate only applies to
// the click grid.
void aggHeatAndScroll(db::Database& database, int64_t site_id, int64_t now, const util::TimeZone* zone) {
  const int64_t start = local_midnight(zone, now);
  const int64_t day = DayInt(local_day_text(zone, now));
  const double rate = loadHeatSampleRate(database, site_id);
  aggClicksHeat(database, site_id, start, day, rate);
  aggScrollDepth(database, site_id, start, day);
}

}  // namespace zb::pipeline
