#pragma once
// Today's click, heat and scroll figures of one site, recomputed from the raw click and scroll
// events on every pass of the aggregation worker: clicks per element (zb_element_clicks_daily),
// sampled click positions on a 20 by 20 grid (zb_heat_buckets) and scroll-depth bands
// (zb_scroll_depth_daily), all keyed by page template and the day as YYYYMMDD. Bots never count.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/database.h"
#include "pipeline/classify/privacy.h"
#include "util/json.h"
#include "util/time_zone.h"

namespace zb::pipeline {

inline constexpr double kDefaultHeatSampleRate = 0.2;
inline constexpr size_t kMaxClickRowsPerPass = 5000;
inline constexpr size_t kMaxScrollRowsPerPass = 8000;
inline constexpr int kHeatGridCells = 20;
// Heat cells of windows at least kWideViewportPx wide (or of an unknown width) and of narrower
// ones (phones, tablets) lie on grids of their own: one page lays out differently on each.
inline constexpr std::string_view kDefaultViewportBucket = "default";
inline constexpr std::string_view kNarrowViewportBucket = "narrow";

// Readers of a decoded props_json object (a value that is not an object has no members).
// mapFloatAny: a number, or numeric text; anything else, and NaN, gives 0.
double mapFloatAny(const nlohmann::json& object, std::string_view key);
// mapFloatAny truncated toward zero; 0 when not finite or outside the 64-bit range.
int64_t mapIntAny(const nlohmann::json& object, std::string_view key);
// Text as is; null or missing ""; a number the decimal text of its integer part; anything else "0".
std::string mapStrAny(const nlohmann::json& object, std::string_view key);

// The site's heat_sample_rate (whatever the site's status), held to (0, 1]; 0.2 when the row is
// missing or the value is null, not a floating-point or decimal-text value, or not above 0; also
// when the row cannot be read, which is logged as a failure of the site's roll-up.
double loadHeatSampleRate(db::Database& db, int64_t site_id);
// The same reading of a stored heat_sample_rate value (the heatmap page reads its site row's).
double heat_sample_rate_of(const db::Value& value);
// Whether a click keyed "<event id>:<visitor id>" enters the grid at this rate: FNV-1a (32 bit) of
// the key, modulo 10000, against the rate; deterministic across passes.
bool samplePass(std::string_view key, double rate);
// The heat grid of a click from a window this many pixels wide (0: not known).
std::string_view viewport_bucket(int64_t viewport_w);

// One click or scroll event as the roll-ups read it: its page template (the stored one, else the
// path's) and its decoded props_json (an empty object when it does not decode as one).
struct StoredEvent {
  int64_t id = 0;
  std::string tpl;
  std::string visitor_id;
  nlohmann::json props;
};
StoredEvent stored_event(int64_t id, std::string_view path, std::string url_template,
                         std::string_view props_json, std::string visitor_id);

// The element and heat figures of the click events a pass takes, and their rows.
class ClickHeatTally {
 public:
  explicit ClickHeatTally(double rate) : rate_(rate) {}
  void add(const StoredEvent& ev);
  void write(db::Database& db, int64_t site_id, int64_t day) const;

 private:
  struct Element {
    std::string label;
    int64_t clicks = 0;
    ElementRect box;
    bool has_box = false;
  };
  double rate_;
  std::map<std::pair<std::string, std::string>, Element> elements_;  // (template, selector hash)
  std::map<std::tuple<std::string, int, int, std::string>, int64_t> cells_;
};

// The scroll-depth bands of the scroll events a pass takes, and their rows.
class ScrollTally {
 public:
  void add(const StoredEvent& ev);
  void write(db::Database& db, int64_t site_id, int64_t day) const;

 private:
  struct Bands {
    int64_t d25 = 0, d50 = 0, d75 = 0, d100 = 0;
  };
  std::map<std::string, Bands> bands_;
  std::set<std::string> seen_;  // "visitor|template|depth"
};

// Today (from local midnight of now in the site's zone, nullptr: the server's; no end) for one
// site: rate, clicks and heat, then scroll.
void aggHeatAndScroll(db::Database& db, int64_t site_id, int64_t now, const util::TimeZone* zone = nullptr);
// At most 5000 click events since start: one element row per (template, selector hash), one heat
// row per sampled cell.
void aggClicksHeat(db::Database& db, int64_t site_id, int64_t start, int64_t day, double rate);
// At most 8000 scroll events since start: distinct (visitor, template, depth) reports per band.
void aggScrollDepth(db::Database& db, int64_t site_id, int64_t start, int64_t day);

}  // namespace zb::pipeline
