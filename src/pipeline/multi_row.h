#pragma once
// Rows of one table written by multi-row statements, and the transaction wrapper the writers
// share. Works on a Tx (all inside the transaction) or on the Database (each statement on its
// own).
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/database.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "db/value.h"
#include "util/error.h"

namespace zb::pipeline {

// Rows per statement: keeps the placeholder count far below the protocol's limit of 65535.
inline constexpr size_t kRowsPerStatement = 500;

// "INSERT INTO t (a, b) VALUES " + n times "(?, ?)" joined by ", " + tail.
struct RowsInsert {
  std::string_view head;
  std::string_view tuple;
  std::string_view tail;  // " ON DUPLICATE KEY UPDATE ..." or ""
  size_t width = 0;       // values per row
};

std::string rows_insert_sql(const RowsInsert& s, size_t rows);

// Writes the rows held flat in args (width values each) through exec(sql, args), in statements
// of at most kRowsPerStatement rows; the first failure ends the run.
Result<void> exec_rows_insert_with(
    const std::function<Result<void>(const std::string&, const db::Args&)>& exec, const RowsInsert& s,
    const db::Args& args);

// Writes the rows held flat in args (width values each) in statements of at most
// kRowsPerStatement rows; the first failure ends the run.
template <class Exec>
Result<void> exec_rows_insert(Exec& ex, const RowsInsert& s, const db::Args& args) {
  return exec_rows_insert_with(
      [&ex](const std::string& sql, const db::Args& a) -> Result<void> {
        if constexpr (std::is_base_of_v<db::Database, Exec>) {
          auto done = ex.UpdatePrepared(sql, a);
          if (!done) return std::unexpected(done.error());
        } else {
          auto done = ex.exec(sql, a);
          if (!done) return std::unexpected(done.error());
        }
        return {};
      },
      s, args);
}

// The transaction wrappers of the database layer (db/transaction.h). The worker's threads rewrite
// neighbouring key ranges of the same tables at the same time, and the gap locks of a range's
// delete reach into the next range: their deadlocks are run again.
using db::in_transaction;
using db::in_transaction_retrying;
// Writes the rows held flat in args in one transaction of in_transaction_retrying (nothing for
// no rows).
Result<void> write_rows_retrying(db::Pool& pool, const RowsInsert& s, const db::Args& args);

}  // namespace zb::pipeline
