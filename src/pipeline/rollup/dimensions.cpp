/*
 * Builds the SQL fragments of the grouped dimension queries from the kEventDimensions and
 * kSessionDimensions tables. These fragments are the has_key conditions with their alias filled
 * in, a derived table of kind numbers, and CASE expressions giving each row's key per kind. A last
 * fragment lists the kinds that count every event.
 */
#include "pipeline/rollup/dimensions.h"

#include <fmt/format.h>

#include <vector>

#include "util/strings.h"

namespace zb::pipeline {

std::string dimension_condition(const EventDimension& d, std::string_view alias) {
  std::string out;
  std::string_view rest = d.has_key;
  // Each "{e}" is replaced in turn, so with alias "e." the text "{e}path <> ''" becomes "e.path <>
  // ''".
  for (size_t at = rest.find("{e}"); at != std::string_view::npos; at = rest.find("{e}")) {
    out.append(rest.substr(0, at)).append(alias);
    rest.remove_prefix(at + 3);
  }
  return out.append(rest);
}

std::string dimension_kinds_sql(size_t n) {
  std::vector<std::string> rows;
  for (size_t kind = 1; kind <= n; ++kind)
    rows.push_back(kind == 1 ? "SELECT 1 AS kind" : fmt::format("SELECT {}", kind));
  return "(" + util::join(rows, " UNION ALL ") + ")";
}

std::string dimension_key_sql() {
  std::string sql = "\nCASE k.kind";
  for (const EventDimension& d : kEventDimensions) {
    sql += fmt::format("\n  WHEN {} THEN IF({}, e.{}, NULL)", d.kind, dimension_condition(d, "e."),
                       d.key_column);
  }
  return sql + "\nEND";
}

std::string session_dimension_key_sql() {
  std::string sql = "CASE k.kind";
  for (const SessionDimension& d : kSessionDimensions)
    sql += fmt::format(" WHEN {} THEN {}", d.kind, d.key_sql);
  return sql + " END";
}

std::string counts_every_event_sql() {
  std::vector<std::string> kinds;
  for (const EventDimension& d : kEventDimensions) {
    if (d.counts_every_event) kinds.push_back(std::to_string(d.kind));
  }
  // FALSE keeps the expression valid SQL when no dimension counts every event.
  if (kinds.empty()) return "FALSE";
  return "k.kind IN (" + util::join(kinds, ", ") + ")";
}

}  // namespace zb::pipeline
