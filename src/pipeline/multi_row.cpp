/*
 * Builds multi-row INSERT text and sends flat argument lists in slices of at most
 * kRowsPerStatement rows through a caller's executor; write_rows_retrying sends every slice inside
 * one in_transaction_retrying transaction.
 */
#include "pipeline/multi_row.h"

#include <algorithm>

namespace zb::pipeline {

std::string rows_insert_sql(const RowsInsert& s, size_t rows) {
  std::string sql;
  // Two extra characters per row for the ", " separators.
  sql.reserve(s.head.size() + rows * (s.tuple.size() + 2) + s.tail.size());
  sql.append(s.head);
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql.append(", ");
    sql.append(s.tuple);
  }
  sql.append(s.tail);
  return sql;
}

Result<void> exec_rows_insert_with(
    const std::function<Result<void>(const std::string&, const db::Args&)>& exec, const RowsInsert& s,
    const db::Args& args) {
  if (s.width == 0) return fail("rows insert: no columns");
  // With width 4 and 4800 values, 1200 rows go as statements of 500, 500 and 200 rows.
  const size_t rows = args.size() / s.width;
  for (size_t first = 0; first < rows; first += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, rows - first);
    const auto begin = args.begin() + static_cast<std::ptrdiff_t>(first * s.width);
    const db::Args chunk(begin, begin + static_cast<std::ptrdiff_t>(n * s.width));
    if (auto done = exec(rows_insert_sql(s, n), chunk); !done) return done;
  }
  return {};
}

Result<void> write_rows_retrying(db::Pool& pool, const RowsInsert& s, const db::Args& args) {
  if (args.empty()) return {};
  // No rows opens no transaction; a retry recomputes the slices from args, so every row is sent
  // again.
  return in_transaction_retrying(pool, [&](db::Tx& tx) { return exec_rows_insert(tx, s, args); });
}

}  // namespace zb::pipeline
