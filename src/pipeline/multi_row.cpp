#include "pipeline/multi_row.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "util/log.h"

namespace zb::pipeline {

std::string rows_insert_sql(const RowsInsert& s, size_t rows) {
  std::string sql;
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
  const size_t rows = args.size() / s.width;
  for (size_t first = 0; first < rows; first += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, rows - first);
    const auto begin = args.begin() + static_cast<std::ptrdiff_t>(first * s.width);
    const db::Args chunk(begin, begin + static_cast<std::ptrdiff_t>(n * s.width));
    if (auto done = exec(rows_insert_sql(s, n), chunk); !done) return done;
  }
  return {};
}

Result<void> in_transaction(db::Pool& pool, const std::function<Result<void>(db::Tx&)>& fn) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto done = fn(*tx); !done) {
    // The error returned is the one that matters; a failed rollback is only logged.
    if (tx->active()) {
      if (auto rolled = tx->rollback(); !rolled) util::logf("[db] rollback: %v", rolled.error().message);
    }
    return done;
  }
  return tx->commit();
}

Result<void> in_transaction_retrying(db::Pool& pool, const std::function<Result<void>(db::Tx&)>& fn) {
  thread_local std::minstd_rand jitter(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    auto done = in_transaction(pool, fn);
    if (done || done.error().code != kErrDeadlock || attempt >= kDeadlockAttempts) return done;
    // A pause that grows and differs between threads, so that the same two transactions do not
    // meet again at once.
    const auto pause_ms = static_cast<int>(jitter() % static_cast<unsigned>(10 * attempt)) + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

Result<void> write_rows_retrying(db::Pool& pool, const RowsInsert& s, const db::Args& args) {
  if (args.empty()) return {};
  return in_transaction_retrying(pool, [&](db::Tx& tx) { return exec_rows_insert(tx, s, args); });
}

}  // namespace zb::pipeline
