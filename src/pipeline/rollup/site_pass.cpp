#include "pipeline/rollup/site_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pipeline/event_reads.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "pipeline/rollup/agg_values.h"
#include "pipeline/rollup/dimensions.h"
#include "pipeline/rollup/goal_rollup.h"
#include "pipeline/rollup/heat_rollup.h"
#include "pipeline/rollup/rollup_log.h"
#include "pipeline/rollup/tally_sets.h"
#include "pipeline/rollup/traffic_rollup.h"
#include "pipeline/sessions.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::pipeline {

using namespace fmt::literals;

namespace {

// Session ids checked against the session rows per statement.
constexpr size_t kSessionCheckBatch = 1000;
// Page views' sessions the backfill check holds at most; with more, the backfill runs unchecked
// (it finds the sessions without a row itself).
constexpr size_t kMaxCheckedSessions = 200'000;

// The page views' sessions of the backfill window before the pass's own window, one value per
// session id as the session rows key them. {table} is a checked event-table name.
constexpr std::string_view kSelectEarlierPageViewSessions = R"sql(
SELECT DISTINCT session_id COLLATE utf8mb4_bin AS sid FROM `{table}`
WHERE site_id = ? AND ts >= ? AND ts < ? AND event_type = 'pageview' AND session_id <> '')sql";

// One page of the site's session rows started since the first placeholder, after the row
// (started_at, id) of the last two, in the order of the (site_id, started_at) index.
constexpr std::string_view kSelectSessionPage = R"sql(
SELECT visitor_id, landing_path, exit_path, is_bot, started_at, id, bounce, duration_sec, is_new_visitor,
       WEIGHT_STRING(ip_hash), device FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ? AND started_at >= ? AND (started_at > ? OR id > ?)
ORDER BY started_at, id LIMIT {limit})sql";

// How many of the given session ids (distinct as the session rows key them) have a row.
constexpr std::string_view kCountSessionRows = R"sql(
SELECT COUNT(*) FROM zb_sessions WHERE site_id = ? AND session_id IN ({marks}))sql";

// What the stream reads of each event, in this order: the event columns (those without SQL of
// their own), then the expressions, then ts and id (which the scan adds). The tests of the event
// type, the channel and the emptiness of texts are the database's, so that they compare as the
// grouped queries compare; the visitor and session ids come as their weight strings for the
// distinct counts. The click and scroll values come only for the non-bot click and scroll events.
struct StreamField {
  std::string_view name;
  std::string_view sql;  // empty: the event column of that name
};
constexpr std::string_view kFlagsField = "flags";  // its SQL is flags_expression()
constexpr std::array<StreamField, 13> kStreamFields = {{
    {"session_id", ""},
    {"event_type", ""},
    {"event_name", ""},
    {"path", ""},
    {"channel", ""},
    {"search_keyword", ""},
    {"is_bot", ""},
    {"visitor_weights", "WEIGHT_STRING(`visitor_id`)"},
    {"session_weights", "WEIGHT_STRING(`session_id`)"},
    {kFlagsField, "flags_expression()"},
    {"click_visitor_id", "IF(`event_type` IN ('click', 'scroll') AND `is_bot` = 0, `visitor_id`, NULL)"},
    {"click_template", "IF(`event_type` IN ('click', 'scroll') AND `is_bot` = 0, `url_template`, NULL)"},
    {"click_props", "IF(`event_type` IN ('click', 'scroll') AND `is_bot` = 0, `props_json`, NULL)"},
}};

consteval bool columns_come_first() {
  bool expressions = false;
  for (const StreamField& f : kStreamFields) {
    if (!f.sql.empty()) expressions = true;
    if (f.sql.empty() && expressions) return false;
  }
  return true;
}
static_assert(columns_come_first(), "the stream reads its columns before its expressions");

// The place of a field in a stream row (a name the stream does not read does not build).
consteval size_t field(std::string_view name) {
  for (size_t i = 0; i < kStreamFields.size(); ++i) {
    if (kStreamFields[i].name == name) return i;
  }
  throw "no such stream field";
}
constexpr size_t kSessionId = field("session_id");
constexpr size_t kEventType = field("event_type");
constexpr size_t kEventName = field("event_name");
constexpr size_t kPath = field("path");
constexpr size_t kIsBot = field("is_bot");
constexpr size_t kVisitorWeights = field("visitor_weights");
constexpr size_t kSessionWeights = field("session_weights");
constexpr size_t kFlags = field(kFlagsField);
constexpr size_t kClickVisitorId = field("click_visitor_id");
constexpr size_t kClickTemplate = field("click_template");
constexpr size_t kClickProps = field("click_props");
constexpr size_t kTs = kStreamFields.size();
constexpr size_t kId = kTs + 1;

// The bits of the flags field: these, then one per event dimension (dimension_flag), each the
// database's test of the event.
enum Flag : int64_t {
  kPageView = 1 << 0,
  kClick = 1 << 1,
  kScroll = 1 << 2,
  kHasSession = 1 << 3,
  kNotBot = 1 << 4,
};
constexpr int kDimensionFlagShift = 5;
struct FlagTest {
  int64_t bit;
  std::string_view sql;
};
constexpr std::array<FlagTest, 5> kFlagTests = {{
    {kPageView, "`event_type` = 'pageview'"},
    {kClick, "`event_type` = 'click'"},
    {kScroll, "`event_type` = 'scroll'"},
    {kHasSession, "`session_id` <> ''"},
    {kNotBot, "`is_bot` = 0"},
}};

// The flag of an event that has a key of the dimension.
constexpr int64_t dimension_flag(const EventDimension& d) {
  return int64_t{1} << (kDimensionFlagShift + d.kind - 1);
}

// The place in a stream row of each event dimension's key column, in the dimension table's order.
constexpr size_t kDimKinds = kEventDimensions.size();
consteval std::array<size_t, kDimKinds> dimension_key_fields() {
  std::array<size_t, kDimKinds> out{};
  for (size_t k = 0; k < kDimKinds; ++k) out[k] = field(kEventDimensions[k].key_column);
  return out;
}
constexpr std::array<size_t, kDimKinds> kDimensionKeyFields = dimension_key_fields();

const std::string& flags_expression() {
  static const std::string sql = [] {
    std::vector<std::string> parts;
    for (const FlagTest& t : kFlagTests) parts.push_back(fmt::format("(IFNULL({}, 0) * {})", t.sql, t.bit));
    for (const EventDimension& d : kEventDimensions)
      parts.push_back(fmt::format("(IFNULL({}, 0) * {})", dimension_condition(d, ""), dimension_flag(d)));
    return util::join(parts, " | ");
  }();
  return sql;
}

const std::vector<std::string>& stream_columns() {
  static const std::vector<std::string> cols = [] {
    std::vector<std::string> out;
    for (const StreamField& f : kStreamFields)
      if (f.sql.empty()) out.emplace_back(f.name);
    return out;
  }();
  return cols;
}
const std::vector<std::string_view>& stream_expressions() {
  static const std::vector<std::string_view> exprs = [] {
    std::vector<std::string_view> out;
    for (const StreamField& f : kStreamFields) {
      if (f.sql.empty()) continue;
      out.push_back(f.name == kFlagsField ? std::string_view(flags_expression()) : f.sql);
    }
    return out;
  }();
  return exprs;
}

const std::string& text_of(const db::Value& v) {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : empty;
}

// A value as utf8mb4_unicode_ci tells values apart (PAD SPACE): its weight string without the
// weights of trailing blanks.
std::string_view unicode_ci_key(std::string_view weights) {
  while (weights.size() >= 2 && weights[weights.size() - 2] == '\x02' && weights.back() == '\x09')
    weights.remove_suffix(2);
  return weights;
}

using util::bin_key;
using util::bin_less;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class T>
using StringMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

// The distinct values of a group in both flavours, counted in a set shared by the groups: value
// n of the group as (group, n), marked once a non-bot row has it. add answers how many entries it
// made.
class Distinct {
 public:
  size_t add(FlatSet& seen, uint32_t group, uint32_t id, bool not_bot) {
    const FlatSet::Inserted in = seen.insert((uint64_t{group} << 33) | (uint64_t{id} << 1), not_bot);
    if (in.fresh) ++all_;
    if (in.marked) ++nobot_;
    return in.fresh ? 1 : 0;
  }
  int64_t all() const { return static_cast<int64_t>(all_); }
  int64_t nobot() const { return static_cast<int64_t>(nobot_); }

 private:
  size_t all_ = 0, nobot_ = 0;
};

// One group of events (an hour, a day, a dimension key); group numbers its distinct values.
struct GroupTally {
  uint32_t group = 0;
  int64_t pv = 0, pv_nobot = 0, rows_nobot = 0;
  Distinct visitors, sessions;

  GroupFigures figures() const {
    GroupFigures g;
    g.all = {pv, visitors.all(), sessions.all()};
    g.nobot = {pv_nobot, visitors.nobot(), sessions.nobot()};
    g.rows_nobot = rows_nobot;
    return g;
  }
};

struct DimTally {
  std::string key;  // the byte-wise smallest text of the key's events, as the grouped query writes
  GroupTally tally;
};

// The tally of a dimension key (a new one numbered from next_group, counting one entry): keys are
// told apart as utf8mb4_bin does, and the byte-wise smallest of a key's texts (which differ only
// in their trailing blanks) is the one written, as the grouped query writes MIN(CAST(... AS
// BINARY)).
GroupTally& key_tally(StringMap<DimTally>& by_key, const std::string& key, uint32_t& next_group,
                      size_t& entries) {
  auto it = by_key.find(bin_key(key));
  if (it == by_key.end()) {
    it = by_key.emplace(std::string(bin_key(key)), DimTally{key, {}}).first;
    it->second.tally.group = next_group++;
    ++entries;
  } else if (key.size() != it->second.key.size() && key < it->second.key) {
    it->second.key = key;
  }
  return it->second.tally;
}

// The keys of one kind in the dimension table's order (as the grouped query yields them, so that
// of two keys cut to the same 500 bytes the same one is written last), appended to out.
void append_in_key_order(std::vector<DimFigures>& out, int64_t kind, const StringMap<DimTally>& by_key) {
  std::vector<const DimTally*> keys;
  keys.reserve(by_key.size());
  for (const auto& [bin, d] : by_key) keys.push_back(&d);
  std::sort(keys.begin(), keys.end(),
            [](const DimTally* a, const DimTally* b) { return bin_less(a->key, b->key); });
  for (const DimTally* d : keys) out.push_back({kind, d->key, d->tally.figures()});
}

// The page views' sessions of the backfill window, one value per session id as the session rows
// key them, for the check whether any of them lacks a row; given up past kMaxCheckedSessions.
class PageViewSessions {
 public:
  void add(std::string_view session_id) {
    if (given_up_) return;
    ids_.id(bin_key(session_id));
    if (ids_.size() > kMaxCheckedSessions) give_up();
  }
  void give_up() {
    given_up_ = true;
    ids_ = Interner{};
  }
  bool given_up() const { return given_up_; }
  // How many more may come before the check is given up.
  size_t room() const { return given_up_ ? 0 : kMaxCheckedSessions + 1 - ids_.size(); }
  const Interner& ids() const { return ids_; }

 private:
  Interner ids_;
  bool given_up_ = false;
};

// One event's values, read from a stream row.
struct StreamEvent {
  int64_t ts = 0;
  int64_t flags = 0;
  std::optional<uint32_t> visitor, session;  // none for NULL
};

// Everything the pass counts of one site's events.
class SiteTally {
 public:
  SiteTally(const SitePassPlan& plan, const std::vector<DayWindow>& days, double heat_rate,
            GoalFunnelPass* goals, size_t max_entries)
      : plan_(plan), days_(days), max_entries_(max_entries), goals_(goals), clicks_(heat_rate) {
    day_tallies_.resize(days.size());
    for (GroupTally& day : day_tallies_) day.group = next_group_++;
    day_hours_.resize(plan.hourly_days.size());
    dims_.resize(days.size());
  }

  // Takes one stream row; false once the counting holds more than its bound.
  bool add(const std::vector<db::Value>& row) {
    StreamEvent ev;
    ev.ts = toInt64(row[kTs]);
    ev.flags = toInt64(row[kFlags]);
    if (!db::is_null(row[kVisitorWeights])) ev.visitor = intern(visitors_, text_of(row[kVisitorWeights]));
    if (!db::is_null(row[kSessionWeights])) ev.session = intern(sessions_, text_of(row[kSessionWeights]));
    const bool pageview = (ev.flags & kPageView) != 0;

    if (ev.ts >= plan_.hourly_start) count_hour(hours_, ev, pageview);
    for (size_t i = 0; i < plan_.hourly_days.size(); ++i) {
      const DayWindow& day = plan_.hourly_days[i];
      if (ev.ts >= day.start && ev.ts < day.end) count_hour(day_hours_[i], ev, pageview);
    }
    for (size_t i = 0; i < days_.size(); ++i) {
      if (ev.ts < days_[i].start || ev.ts >= days_[i].end) continue;
      count(day_tallies_[i], ev, pageview);
      count_dims(i, row, ev);
    }
    const bool today = ev.ts >= days_.front().start;  // no end: events stamped later count too
    const bool not_bot = (ev.flags & kNotBot) != 0;
    if (today && goals_ != nullptr && (ev.flags & kHasSession) != 0) {
      goals_->take(text_of(row[kSessionId]), text_of(row[kEventType]), text_of(row[kEventName]),
                   text_of(row[kPath]), toInt64(row[kIsBot]) != 0);
    }
    if (today && not_bot && (ev.flags & kClick) != 0 && clicks_taken_ < kMaxClickRowsPerPass) {
      ++clicks_taken_;
      clicks_.add(stored(row));
    }
    if (today && not_bot && (ev.flags & kScroll) != 0 && scrolls_taken_ < kMaxScrollRowsPerPass) {
      ++scrolls_taken_;
      scrolls_.add(stored(row));
    }
    if (plan_.backfill_due && pageview && (ev.flags & kHasSession) != 0)
      pageview_sessions_.add(text_of(row[kSessionId]));
    return entries_ <= max_entries_;
  }

  bool over_bound() const { return entries_ > max_entries_; }
  // Gives up the distinct values and their groups once the events are counted (the figures stay).
  void settle() {
    visitors_ = Interner{};
    sessions_ = Interner{};
    visitor_pairs_ = FlatSet{};
    session_pairs_ = FlatSet{};
  }
  // Gives up everything counted (the figures are not written).
  void discard() {
    settle();
    dims_.assign(dims_.size(), {});
    pageview_sessions_.give_up();
  }

  std::vector<HourFigures> hours() const { return figures_of(hours_); }
  // The hours of plan.hourly_days[i], counted from that day's events alone.
  std::vector<HourFigures> day_hours(size_t i) const { return figures_of(day_hours_[i]); }
  std::vector<GroupFigures> days() const {
    std::vector<GroupFigures> out;
    for (const auto& t : day_tallies_) out.push_back(t.figures());
    return out;
  }
  // Kind by kind, each kind's keys in the dimension table's order.
  std::vector<DimFigures> dims(size_t day) const {
    std::vector<DimFigures> out;
    for (size_t k = 0; k < kDimKinds; ++k) append_in_key_order(out, kEventDimensions[k].kind, dims_[day][k]);
    return out;
  }
  PageViewSessions& pageview_sessions() { return pageview_sessions_; }
  const ClickHeatTally& clicks() const { return clicks_; }
  const ScrollTally& scrolls() const { return scrolls_; }

 private:
  uint32_t intern(Interner& in, std::string_view weights) {
    const auto [n, fresh] = in.id(unicode_ci_key(weights));
    if (fresh) ++entries_;
    return n;
  }

  // One event of the group: a page view (or, for the kinds that count every event, any event),
  // its visitor and (for hours and days) its session.
  void count(GroupTally& t, const StreamEvent& ev, bool counts_pv, bool with_session = true) {
    const bool not_bot = (ev.flags & kNotBot) != 0;
    if (counts_pv) ++t.pv;
    if (not_bot) {
      ++t.rows_nobot;
      if (counts_pv) ++t.pv_nobot;
    }
    if (ev.visitor) entries_ += t.visitors.add(visitor_pairs_, t.group, *ev.visitor, not_bot);
    if (with_session && ev.session) entries_ += t.sessions.add(session_pairs_, t.group, *ev.session, not_bot);
  }

  void count_hour(std::map<int64_t, GroupTally>& hours, const StreamEvent& ev, bool pageview) {
    auto [hour, fresh] = hours.try_emplace(ev.ts / 3600 * 3600);
    if (fresh) hour->second.group = next_group_++;
    count(hour->second, ev, pageview);
  }
  static std::vector<HourFigures> figures_of(const std::map<int64_t, GroupTally>& hours) {
    std::vector<HourFigures> out;
    for (const auto& [hour, t] : hours) out.push_back({hour, t.figures()});
    return out;
  }

  // The keys the event has in the dimension kinds (as dim_queries' event query takes them) and
  // their counts: every event for the kinds that count every event, else page views.
  void count_dims(size_t day, const std::vector<db::Value>& row, const StreamEvent& ev) {
    const bool pageview = (ev.flags & kPageView) != 0;
    for (size_t k = 0; k < kDimKinds; ++k) {
      const EventDimension& d = kEventDimensions[k];
      if ((ev.flags & dimension_flag(d)) == 0) continue;
      const db::Value& key = row[kDimensionKeyFields[k]];
      if (db::is_null(key)) continue;
      count(key_tally(dims_[day][k], text_of(key), next_group_, entries_), ev,
            d.counts_every_event || pageview,
            /*with_session=*/false);
    }
  }

  static StoredEvent stored(const std::vector<db::Value>& row) {
    return stored_event(toInt64(row[kId]), text_of(row[kPath]), text_of(row[kClickTemplate]),
                        text_of(row[kClickProps]), text_of(row[kClickVisitorId]));
  }

  const SitePassPlan& plan_;
  const std::vector<DayWindow>& days_;
  const size_t max_entries_;
  size_t entries_ = 0;
  Interner visitors_, sessions_;
  FlatSet visitor_pairs_, session_pairs_;  // (group, visitor or session) of every group
  uint32_t next_group_ = 0;
  std::map<int64_t, GroupTally> hours_;
  std::vector<std::map<int64_t, GroupTally>> day_hours_;
  std::vector<GroupTally> day_tallies_;
  std::vector<std::array<StringMap<DimTally>, kDimKinds>> dims_;  // per day, per kind, by bin key
  GoalFunnelPass* goals_;
  ClickHeatTally clicks_;
  ScrollTally scrolls_;
  size_t clicks_taken_ = 0, scrolls_taken_ = 0;
  PageViewSessions pageview_sessions_;
};

// What the pass counts of the site's session rows started since the first of its days: the daily
// figures and the entry and exit pages of each day and, for the goals, the rows started since
// today's start. Visitor ids and paths are told apart as the session table's utf8mb4_bin does
// (trailing blanks do not count), addresses as its utf8mb4_unicode_ci does.
class SessionTally {
 public:
  SessionTally(const std::vector<DayWindow>& days, size_t max_entries)
      : days_(days), max_entries_(max_entries), dims_(days.size()), day_figures_(days.size()) {
    since_today_.group = next_group_++;
    for (DayFigures& d : day_figures_) d.ips.group = next_group_++;
  }

  // Takes one row of kSelectSessionPage; false once the counting holds more than its bound.
  bool add(const std::vector<db::Value>& row) {
    const auto [visitor, fresh] = visitors_.id(bin_key(text_of(row[0])));
    if (fresh) ++entries_;
    const bool not_bot = toInt64(row[3]) == 0;
    const int64_t started = toInt64(row[4]);
    if (started >= days_.front().start) count(since_today_, visitor, not_bot);
    for (size_t i = 0; i < days_.size(); ++i) {
      if (started < days_[i].start || started >= days_[i].end) continue;
      count_day(day_figures_[i], row, not_bot);
      for (size_t k = 0; k < kSessionDimensions.size(); ++k) {
        const std::string& text = text_of(row[kKeyColumns[k]]);
        const std::string_view empty_key = kSessionDimensions[k].empty_key;
        const std::string key = bin_key(text).empty() ? std::string(empty_key) : text;
        if (key.empty()) continue;
        count(key_tally(dims_[i][k], key, next_group_, entries_), visitor, not_bot);
      }
    }
    return entries_ <= max_entries_;
  }
  bool over_bound() const { return entries_ > max_entries_; }

  // The session kinds of the day (entry and exit pages, devices), each in the dimension table's
  // order.
  std::vector<DimFigures> dims(size_t day) const {
    std::vector<DimFigures> out;
    for (size_t k = 0; k < kSessionDimensions.size(); ++k)
      append_in_key_order(out, kSessionDimensions[k].kind, dims_[day][k]);
    return out;
  }
  // The daily figures of each day, as the grouped query of the daily roll-up gives them.
  std::vector<SessionDay> days() const {
    std::vector<SessionDay> out;
    for (const DayFigures& d : day_figures_) {
      SessionDay day;
      for (bool bots_excluded : {true, false}) {
        const Sums& sums = bots_excluded ? d.nobot : d.all;
        SessionDayFigures& f = bots_excluded ? day.nobot : day.all;
        f.rows = sums.rows;
        f.bounces = sums.bounces;
        f.new_visitors = sums.new_visitors;
        f.ip = bots_excluded ? d.ips.visitors.nobot() : d.ips.visitors.all();
        f.avg_duration = database_average(sums.duration, sums.rows);
      }
      out.push_back(day);
    }
    return out;
  }
  GoalFunnelPass::SessionCounts since_today() const {
    const GroupFigures f = since_today_.figures();
    return {f.all.pv, f.all.uv, f.nobot.pv, f.nobot.uv};
  }

 private:
  // One session row of the group: pv counts the rows.
  void count(GroupTally& t, uint32_t visitor, bool not_bot) {
    ++t.pv;
    if (not_bot) {
      ++t.rows_nobot;
      ++t.pv_nobot;
    }
    entries_ += t.visitors.add(visitor_pairs_, t.group, visitor, not_bot);
  }

  struct Sums {
    int64_t rows = 0, bounces = 0, new_visitors = 0;
    uint64_t duration = 0;
  };
  struct DayFigures {
    Sums all, nobot;
    GroupTally ips;  // its distinct values are the addresses
  };

  // One session row of a day: the sums of both flavours and its address, unless that is empty as
  // the table's collation compares it (NULLIF(ip_hash, '')).
  void count_day(DayFigures& d, const std::vector<db::Value>& row, bool not_bot) {
    for (Sums* sums : {&d.all, not_bot ? &d.nobot : nullptr}) {
      if (sums == nullptr) continue;
      ++sums->rows;
      if (toInt64(row[6]) == 1) ++sums->bounces;
      sums->duration += static_cast<uint64_t>(std::max<int64_t>(0, toInt64(row[7])));
      if (toInt64(row[8]) == 1) ++sums->new_visitors;
    }
    if (db::is_null(row[9])) return;
    const std::string_view ip = unicode_ci_key(text_of(row[9]));
    if (ip.empty()) return;
    const auto [n, fresh] = ips_.id(ip);
    if (fresh) ++entries_;
    entries_ += d.ips.visitors.add(visitor_pairs_, d.ips.group, n, not_bot);
  }

  // AVG of an integer column as the database gives it (a decimal of 4 places, rounded half up)
  // and as the daily roll-up reads it.
  static double database_average(uint64_t sum, int64_t rows) {
    if (rows <= 0) return 0.0;
    const auto n = static_cast<unsigned __int128>(rows);
    const auto q = static_cast<uint64_t>((static_cast<unsigned __int128>(sum) * 20000 + n) / (2 * n));
    return toFloat(db::Value(fmt::format("{}.{:04}", q / 10000, q % 10000)));
  }

  const std::vector<DayWindow>& days_;
  const size_t max_entries_;
  size_t entries_ = 0;
  Interner visitors_, ips_;
  FlatSet visitor_pairs_;
  uint32_t next_group_ = 0;
  GroupTally since_today_;
  // The place in a row of kSelectSessionPage of each session kind's column.
  static constexpr std::array<size_t, kSessionDimensions.size()> kKeyColumns = {1, 2, 10};
  static_assert(kSessionDimensions[0].column == "landing_path" &&
                kSessionDimensions[1].column == "exit_path" && kSessionDimensions[2].column == "device");

  // Per day: the keys of each session kind by bin key.
  std::vector<std::array<StringMap<DimTally>, kSessionDimensions.size()>> dims_;
  std::vector<DayFigures> day_figures_;
};

// The site's session rows started since `since` (and before `until`, when above 0), page by page
// into the tally (which may stop the read).
Result<void> read_sessions(db::Database& database, int64_t site_id, int64_t since, int64_t until,
                           size_t page_rows, SessionTally& tally) {
  page_rows = std::max<size_t>(page_rows, 1);
  const std::string sql = fmt::format(kSelectSessionPage, "limit"_a = page_rows);
  const int64_t end = until > 0 ? until : std::numeric_limits<int64_t>::max();
  int64_t last_started = since, last_id = 0;
  while (true) {
    auto page =
        database.raw_pool().query_table(sql, {site_id, since, end, last_started, last_started, last_id});
    if (!page) return std::unexpected(page.error());
    for (const auto& row : page->rows) {
      if (!tally.add(row)) return {};
    }
    if (page->rows.size() < page_rows) return {};
    last_started = toInt64(page->rows.back()[4]);
    last_id = toInt64(page->rows.back()[5]);
  }
}

// Runs step and adds its time to *seconds (when given).
template <class Step>
void timed(double* seconds, Step&& step) {
  if (seconds == nullptr) return step();
  const auto start = std::chrono::steady_clock::now();
  step();
  *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The page views' sessions of [since, before), added to the others (no more than they have room
// for are read).
Result<void> add_earlier_pageview_sessions(db::Database& database, int64_t site_id, int64_t since,
                                           int64_t before, PageViewSessions& sessions) {
  if (since >= before) return {};
  auto tables = eventTablesForRange(database, since, before);
  if (!tables) return std::unexpected(tables.error());
  for (const auto& table : *tables) {
    if (!is_event_table_name(table) || sessions.given_up()) continue;
    auto rows =
        database.raw_pool().query_table(fmt::format(kSelectEarlierPageViewSessions, "table"_a = table),
                                        {site_id, since, before}, sessions.room());
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : rows->rows) sessions.add(text_of(r.at(0)));
  }
  return {};
}

// Whether any of the sessions (distinct as the session rows key them) has no row.
Result<bool> sessions_missing(db::Database& database, int64_t site_id, const Interner& sessions) {
  std::vector<std::string> batch;
  auto check = [&]() -> Result<bool> {
    std::string marks;
    db::Args args = {site_id};
    for (auto& s : batch) {
      marks += marks.empty() ? "?" : ", ?";
      args.emplace_back(std::move(s));
    }
    auto found = database.GetOnePrepared(fmt::format(kCountSessionRows, "marks"_a = marks), args);
    if (!found) return std::unexpected(found.error());
    const int64_t rows = found->has_value() ? toInt64(**found) : 0;
    const bool missing = rows < static_cast<int64_t>(batch.size());
    batch.clear();
    return missing;
  };
  for (uint32_t n = 0; n < sessions.size(); ++n) {
    batch.emplace_back(sessions.text(n));
    if (batch.size() < kSessionCheckBatch) continue;
    auto missing = check();
    if (!missing || *missing) return missing;
  }
  if (batch.empty()) return false;
  return check();
}

// The backfill of the pass: the exact one runs only when a page view of its window has a
// session without a row.
void backfill_if_missing(db::Database& database, int64_t site_id, const SitePassPlan& plan,
                         int64_t stream_start, SiteTally& tally) {
  EnsureSessionIPColumns(&database);
  const int64_t since = add_local_days(plan.now, -kBackfillDays);
  Result<bool> missing = true;  // when the check fails, the backfill itself decides
  PageViewSessions& sessions = tally.pageview_sessions();
  if (auto earlier = add_earlier_pageview_sessions(database, site_id, since, stream_start, sessions);
      !earlier) {
    log_rollup_failure("session backfill check", site_id, earlier.error());
  } else if (!sessions.given_up()) {
    missing = sessions_missing(database, site_id, sessions.ids());
    if (!missing) log_rollup_failure("session backfill check", site_id, missing.error());
  }
  sessions.give_up();  // nothing more is checked
  if (!missing || *missing) backfillMissingSessions(database, site_id, plan.now);
}

double* step(PassProfile* profile, double PassProfile::*field) {
  return profile != nullptr ? &(profile->*field) : nullptr;
}

}  // namespace

void PassProfile::add(const PassProfile& o) {
  list_sites += o.list_sites;
  read += o.read;
  backfill += o.backfill;
  hourly += o.hourly;
  daily += o.daily;
  dims_today += o.dims_today;
  dims_history += o.dims_history;
  goals += o.goals;
  heat += o.heat;
  recount += o.recount;
  sites_by_queries += o.sites_by_queries;
  sites_skipped += o.sites_skipped;
}

namespace {

void current_by_queries(db::Database& database, int64_t site_id, const SitePassPlan& plan,
                        PassProfile* profile);

// The pass's own days and hours, counted in memory.
void current_in_memory(db::Database& database, int64_t site_id, const SitePassPlan& plan,
                       PassProfile* profile, size_t max_entries) {
  const std::vector<DayWindow> days = pass_days(plan.now, plan.history_due, plan.zone.get());
  const DayWindow& today = days.front();
  const int64_t stream_start = std::min(plan.hourly_start, days.back().start);

  // What the day's events are counted for: the live goals and funnels, the heat sample rate.
  GoalFunnelPass goals(database, site_id, today.start, plan.now, plan.max_goal_sessions);
  bool has_goals = false;
  double rate = kDefaultHeatSampleRate;
  timed(step(profile, &PassProfile::goals), [&] {
    has_goals = goals.load(true, true);
    if (has_goals) goals.begin({true, false});
  });
  timed(step(profile, &PassProfile::heat), [&] { rate = loadHeatSampleRate(database, site_id); });

  SiteTally tally(plan, days, rate, has_goals ? &goals : nullptr, max_entries);
  Result<void> read;
  timed(step(profile, &PassProfile::read), [&] {
    EventScope scope;
    scope.site_id = site_id;
    scope.ts_min = stream_start;
    scope.columns = stream_columns();
    scope.expressions = stream_expressions();
    read = scan_events_while(database, scope, "", plan.page_rows,
                             [&](const std::vector<db::Value>& row) { return tally.add(row); });
  });
  if (read && tally.over_bound()) {
    util::logf("[agg] site=%d: more than %d distinct values, rolled up by grouped queries", site_id,
               max_entries);
    if (profile != nullptr) ++profile->sites_by_queries;
    tally.discard();
    goals.settle();
    return current_by_queries(database, site_id, plan, profile);
  }
  if (!read) {
    // Nothing is written: what is stored stays until a later pass reads the events.
    log_rollup_failure("events", site_id, read.error());
    if (plan.backfill_due)
      timed(step(profile, &PassProfile::backfill),
            [&] { backfillMissingSessions(database, site_id, plan.now); });
    return;
  }

  tally.settle();
  // Goals whose sessions were too many to hold while the events went by are counted apart, in
  // shares of the sessions.
  if (has_goals && goals.overflowed())
    timed(step(profile, &PassProfile::goals), [&] { has_goals = goals.read_events(); });
  goals.settle();

  // The backfill before the session rows are read for the figures below.
  if (plan.backfill_due)
    timed(step(profile, &PassProfile::backfill),
          [&] { backfill_if_missing(database, site_id, plan, stream_start, tally); });
  // The daily session figures, the entry and exit pages and the goals' session figures from one
  // read of the session rows (after the backfill); when that read fails or holds too much, the
  // writers read them.
  SessionTally sessions(days, max_entries);
  Result<void> sessions_read;
  timed(step(profile, &PassProfile::read), [&] {
    sessions_read = read_sessions(database, site_id, days.back().start, 0, plan.page_rows, sessions);
  });
  if (!sessions_read) log_rollup_failure("sessions", site_id, sessions_read.error());
  const bool sessions_counted = sessions_read && !sessions.over_bound();
  timed(step(profile, &PassProfile::hourly), [&] {
    write_hourly(database, site_id, plan.hourly_start, tally.hours());
    for (size_t i = 0; i < plan.hourly_days.size(); ++i) {
      const DayWindow& day = plan.hourly_days[i];
      write_hourly(database, site_id, day.start, tally.day_hours(i), day.end);
    }
  });
  timed(step(profile, &PassProfile::daily), [&] {
    const std::vector<SessionDay> session_days =
        sessions_counted ? sessions.days() : std::vector<SessionDay>{};
    write_daily(database, site_id, days, tally.days(), sessions_counted ? &session_days : nullptr);
  });
  for (size_t i = 0; i < days.size(); ++i) {
    timed(step(profile, i == 0 ? &PassProfile::dims_today : &PassProfile::dims_history), [&] {
      const std::vector<DimFigures> pages = sessions_counted ? sessions.dims(i) : std::vector<DimFigures>{};
      write_dims(database, site_id, days[i], tally.dims(i), sessions_counted ? &pages : nullptr);
    });
  }
  const int64_t day_int = DayInt(today.day);
  if (has_goals) {
    const GoalFunnelPass::SessionCounts counts = sessions.since_today();
    timed(step(profile, &PassProfile::goals),
          [&] { goals.write(today.day, day_int, sessions_counted ? &counts : nullptr); });
  }
  timed(step(profile, &PassProfile::heat), [&] {
    tally.clicks().write(database, site_id, day_int);
    tally.scrolls().write(database, site_id, day_int);
  });
}

void current_by_queries(db::Database& database, int64_t site_id, const SitePassPlan& plan,
                        PassProfile* profile) {
  if (plan.backfill_due)
    timed(step(profile, &PassProfile::backfill),
          [&] { backfillMissingSessions(database, site_id, plan.now); });
  timed(step(profile, &PassProfile::hourly), [&] {
    aggHourly(database, site_id, plan.hourly_start);
    for (const DayWindow& day : plan.hourly_days) aggHourly(database, site_id, day.start, day.end);
  });
  timed(step(profile, &PassProfile::daily),
        [&] { aggDaily(database, site_id, plan.now, plan.history_due, plan.zone.get()); });
  const std::vector<DayWindow> days = pass_days(plan.now, plan.history_due, plan.zone.get());
  for (size_t i = 0; i < days.size(); ++i) {
    timed(step(profile, i == 0 ? &PassProfile::dims_today : &PassProfile::dims_history),
          [&] { aggDims(database, site_id, days[i].start, days[i].end, days[i].day); });
  }
  timed(step(profile, &PassProfile::goals),
        [&] { aggGoalsAndFunnels(database, site_id, plan.now, plan.zone.get(), plan.max_goal_sessions); });
  timed(step(profile, &PassProfile::heat),
        [&] { aggHeatAndScroll(database, site_id, plan.now, plan.zone.get()); });
}

// One past day counted again by the grouped queries: its hours, the day and its dimensions.
void recount_day_by_queries(db::Database& database, int64_t site_id, const DayWindow& day,
                            PassProfile* profile) {
  timed(step(profile, &PassProfile::recount), [&] {
    aggHourly(database, site_id, day.start, day.end);
    agg_days(database, site_id, {day});
    aggDims(database, site_id, day.start, day.end, day.day);
  });
}

// The same in memory, from one read of the day's events and one of its session rows; by the
// grouped queries when the day holds more than max_entries distinct values.
void recount_day_in_memory(db::Database& database, int64_t site_id, const DayWindow& day, size_t page_rows,
                           PassProfile* profile, size_t max_entries) {
  SitePassPlan plan;
  plan.now = day.end - 1;
  plan.hourly_start = day.start;
  plan.page_rows = page_rows;
  const std::vector<DayWindow> days = {day};
  SiteTally tally(plan, days, kDefaultHeatSampleRate, nullptr, max_entries);
  SessionTally sessions(days, max_entries);
  Result<void> read, sessions_read;
  timed(step(profile, &PassProfile::recount), [&] {
    EventScope scope;
    scope.site_id = site_id;
    scope.ts_min = day.start;
    scope.ts_before = day.end;
    scope.columns = stream_columns();
    scope.expressions = stream_expressions();
    read = scan_events_while(database, scope, "", page_rows,
                             [&](const std::vector<db::Value>& row) { return tally.add(row); });
    tally.settle();
    if (read && !tally.over_bound())
      sessions_read = read_sessions(database, site_id, day.start, day.end, page_rows, sessions);
  });
  if (!read) return log_rollup_failure("recount events", site_id, read.error());
  if (tally.over_bound()) {
    tally.discard();
    return recount_day_by_queries(database, site_id, day, profile);
  }
  if (!sessions_read) log_rollup_failure("recount sessions", site_id, sessions_read.error());
  const bool sessions_counted = sessions_read && !sessions.over_bound();
  timed(step(profile, &PassProfile::recount), [&] {
    write_hourly(database, site_id, day.start, tally.hours(), day.end);
    const std::vector<SessionDay> session_days =
        sessions_counted ? sessions.days() : std::vector<SessionDay>{};
    write_daily(database, site_id, days, tally.days(), sessions_counted ? &session_days : nullptr);
    const std::vector<DimFigures> pages = sessions_counted ? sessions.dims(0) : std::vector<DimFigures>{};
    write_dims(database, site_id, day, tally.dims(0), sessions_counted ? &pages : nullptr);
  });
}

}  // namespace

SitePassPlan fold_counted_days(const SitePassPlan& plan) {
  const std::vector<DayWindow> days = pass_days(plan.now, plan.history_due, plan.zone.get());
  SitePassPlan out = plan;
  out.recount_days.clear();
  out.hourly_days.clear();
  for (const DayWindow& day : plan.recount_days) {
    const bool counted = std::any_of(days.begin() + 1, days.end(), [&](const DayWindow& d) {
      return d.start == day.start && d.end == day.end && d.day == day.day;
    });
    (counted ? out.hourly_days : out.recount_days).push_back(day);
  }
  return out;
}

void rollup_site_in_memory(db::Database& database, int64_t site_id, const SitePassPlan& plan,
                           PassProfile* profile, size_t max_entries) {
  const SitePassPlan folded = fold_counted_days(plan);
  current_in_memory(database, site_id, folded, profile, max_entries);
  for (const DayWindow& day : folded.recount_days)
    recount_day_in_memory(database, site_id, day, folded.page_rows, profile, max_entries);
}

void rollup_site_by_queries(db::Database& database, int64_t site_id, const SitePassPlan& plan,
                            PassProfile* profile) {
  if (profile != nullptr) ++profile->sites_by_queries;
  const SitePassPlan folded = fold_counted_days(plan);
  current_by_queries(database, site_id, folded, profile);
  for (const DayWindow& day : folded.recount_days) recount_day_by_queries(database, site_id, day, profile);
}

}  // namespace zb::pipeline
