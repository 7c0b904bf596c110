#pragma once
// A connection pool over MariaDB Connector/C.
//
// Connections are opened on demand up to the open limit; a borrower that finds the pool at its
// limit waits until a connection comes back. Returned connections stay idle up to the idle
// limit; connections older than the lifetime or idle for longer than the idle time are closed
// (a background cleaner trims idle ones). A connection that fails with a connection error is
// discarded, never reused. Every statement is a server-side prepared statement, cached per
// connection by its SQL text; every argument is a bound parameter. A statement is retried once on
// a fresh connection only when its connection failed before anything was executed.
//
// Errors keep the server's (or client library's) error number in Error::code (1062 duplicate
// key, 1146 missing table, 2013 lost connection, ...) and its text as the message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "util/error.h"

namespace zb::db {

namespace detail {
class Conn;
class PoolCore;
}  // namespace detail

// Where and how to connect. Each value goes to the client library as it is: no connection
// string is composed.
struct ConnParams {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: no default database
  std::string charset = "utf8mb4";
  std::string collation = "utf8mb4_unicode_ci";
  // Seconds the client library waits for one read from or one write to the server (a hung or
  // stopped server ends the statement with 2013 "lost connection" after it); 0: no limit.
  unsigned read_timeout_seconds = 0;
  unsigned write_timeout_seconds = 0;
};

// The parameters of the statements a connection keeps prepared, all together: the client library
// holds memory for each parameter of a kept statement. Room for one 500-row write of the widest
// rows (the event INSERT, 11,000 parameters), which a busy store repeats, beside the small
// statements; the least recently used ones are closed to make room, and a statement of more
// parameters than this is closed after use.
inline constexpr unsigned long kMaxCachedStatementParams = 16384;

// A borrower found every connection in use for longer than the pool's wait limit.
inline constexpr int kErrNoFreeConnection = 9001;

// Checks what goes into session set-up text: charset and collation must match ^[A-Za-z0-9_]+$,
// the port must not be 0.
Result<void> check_conn_params(const ConnParams& p);

struct ExecResult {
  int64_t rows_affected = 0;  // rows changed, not rows matched
  int64_t last_insert_id = 0;
};

// A result by column position: the names as the query gives them (repeats kept) and the rows.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct PoolStats {
  int max_open = 0;  // 0: unlimited
  int open = 0;      // in use + idle (+ being opened)
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;  // borrowers that had to wait
  std::chrono::nanoseconds wait_duration{0};
  int64_t max_idle_closed = 0;       // closed because the idle list was full
  int64_t max_idle_time_closed = 0;  // closed after the idle time
  int64_t max_lifetime_closed = 0;   // closed after the lifetime
};

class Tx;

class Pool {
 public:
  // Checks the parameters; connects nothing yet (ping does).
  static Result<Pool> open(ConnParams params);

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();  // closes

  // 0 or less: unlimited. Lowers the idle limit to n when it is larger.
  void set_max_open_conns(int n);
  // 0 or less: keep no idle connection. At most the open limit. Default 2.
  void set_max_idle_conns(int n);
  // 0: unlimited.
  void set_conn_max_lifetime(std::chrono::milliseconds d);
  void set_conn_max_idle_time(std::chrono::milliseconds d);
  // Prepared statements kept per connection (least recently used ones are closed first);
  // 0 closes every statement after use. Default 64. Their parameters together stay within
  // kMaxCachedStatementParams; a statement of more is always closed after use.
  void set_max_cached_statements(int n);
  // How long a borrower waits for a connection when the pool is at its open limit; past it the
  // call fails with kErrNoFreeConnection. 0 (the default): no limit.
  void set_max_wait(std::chrono::milliseconds d);

  Result<void> ping();
  // A statement without a result (a result set, if any, is discarded).
  Result<ExecResult> exec(std::string_view sql, const Args& args = {});
  Result<Rows> query(std::string_view sql, const Args& args = {});
  // The rows by column position; reads at most max_rows rows (the rest are discarded).
  Result<Table> query_table(std::string_view sql, const Args& args = {},
                            size_t max_rows = std::numeric_limits<size_t>::max());
  // A statement that cannot be prepared, over the text protocol; one statement, no arguments.
  // Only for SQL text the program itself wrote.
  Result<ExecResult> exec_text(std::string_view sql);
  // A transaction bound to one connection until it is committed or rolled back.
  Result<Tx> begin();

  // Closes idle connections now and in-use ones when they come back; later calls fail with
  // "sql: database is closed". Closing twice is harmless.
  Result<void> close();
  PoolStats stats() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolCore> core);
  std::shared_ptr<detail::PoolCore> core_;
};

// A transaction. Not for concurrent use. Destroying it before commit rolls it back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Result<ExecResult> exec(std::string_view sql, const Args& args = {});
  Result<Rows> query(std::string_view sql, const Args& args = {});
  Result<ExecResult> exec_text(std::string_view sql);
  Result<void> commit();
  Result<void> rollback();
  // False once committed, rolled back or lost with its connection.
  bool active() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  Tx(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<detail::Conn> conn);
  Result<void> finish(std::string_view sql);
  void release_if_broken();
  void abandon();

  std::shared_ptr<detail::PoolCore> core_;
  std::unique_ptr<detail::Conn> conn_;
};

// Rows of a positional result; a repeated column name keeps the later value.
Rows to_rows(Table&& table);

}  // namespace zb::db
