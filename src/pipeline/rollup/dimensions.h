#pragma once
// The dimensions of zb_stats_dim_daily, in one table each: the grouped queries' kinds and CASE
// list, the in-memory pass's keys and the kind→type map are all built from these rows, so a
// dimension is added or changed in one place.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zb::pipeline {

// One dimension the events give. `kind` numbers it in the grouped query (its place in the table
// plus one). An event has a key of the kind when `has_key` holds: SQL over the event's columns,
// each written after "{e}" (the alias "e." in the grouped query, nothing in the stream's flags);
// the key is then the column `key_column`. The key's pv counts every event of the key when
// `counts_every_event`, else only its page views. A `bots_excluded_type` of "" writes no
// bots-excluded rows.
struct EventDimension {
  int64_t kind = 0;
  std::string_view bots_excluded_type;
  std::string_view all_type;
  std::string_view key_column;
  std::string_view has_key;
  bool counts_every_event = false;
};

inline constexpr std::array<EventDimension, 4> kEventDimensions = {{
    {1, "page", "page_all", "path", "{e}event_type = 'pageview' AND {e}path <> ''", true},
    {2, "search_keyword", "search_keyword_all", "search_keyword",
     "{e}channel = 'organic_search' AND {e}search_keyword <> ''", false},
    {3, "event", "event_all", "event_name",
     "{e}event_type IN ('custom', 'track', 'event') AND {e}event_name <> ''", true},
    {4, "", "channel", "channel", "{e}channel <> ''", false},
}};

// One dimension the session rows give, one key per session: kind 1 the entry page (landing
// path), 2 the exit page, 3 the device ("unknown" when the row names none). `key_sql` is the key
// over the session row (alias s.) in the grouped query; `column` is that row's column as the pass
// reads it, and an empty value is keyed `empty_key` (none: the session has no key of the kind).
struct SessionDimension {
  int64_t kind = 0;
  std::string_view bots_excluded_type;
  std::string_view all_type;
  std::string_view column;
  std::string_view key_sql;
  std::string_view empty_key;
};

inline constexpr std::array<SessionDimension, 3> kSessionDimensions = {{
    {1, "entry", "entry_all", "landing_path", "s.landing_path", ""},
    {2, "exit", "exit_all", "exit_path", "s.exit_path", ""},
    {3, "device", "device_all", "device", "IF(s.device = '', 'unknown', s.device) COLLATE utf8mb4_bin",
     "unknown"},
}};

consteval bool kinds_follow_the_tables() {
  for (size_t i = 0; i < kEventDimensions.size(); ++i) {
    if (kEventDimensions[i].kind != static_cast<int64_t>(i + 1)) return false;
  }
  for (size_t i = 0; i < kSessionDimensions.size(); ++i) {
    if (kSessionDimensions[i].kind != static_cast<int64_t>(i + 1)) return false;
  }
  return true;
}
static_assert(kinds_follow_the_tables(), "a dimension's kind is its place in its table plus one");

// A dimension's has_key with "{e}" replaced by the alias ("e." or "").
std::string dimension_condition(const EventDimension& d, std::string_view alias);
// The rows of the kinds: "(SELECT 1 AS kind UNION ALL SELECT 2 ...)" for n kinds.
std::string dimension_kinds_sql(size_t n);
// CASE k.kind WHEN <kind> THEN IF(<has_key>, e.<key_column>, NULL) ... END: the key each event
// row has in each kind of the grouped query, NULL when none.
std::string dimension_key_sql();
// CASE k.kind WHEN <kind> THEN <key_sql> ... END: the key each session row has in each kind of
// the grouped session query.
std::string session_dimension_key_sql();
// "k.kind IN (...)" of the kinds that count every event (FALSE when none).
std::string counts_every_event_sql();

}  // namespace zb::pipeline
