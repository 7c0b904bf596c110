/*
 * Wraps one MariaDB connection for the pool. open sets TCP, timeouts, charset and the session's
 * UTC offset. exec and query run prepared statements through execute, which takes them from a
 * per-connection cache bounded both by entry count and by total parameter count. exec_text runs
 * unprepared text. Arguments are bound straight from Value variants, and result columns are read
 * into per-column buffers that grow when a text value is truncated. Each entry point runs under
 * Watched, so the thread's Cancel can refuse or interrupt it, and any error that
 * is_connection_error classifies sets broken_.
 */
#include "db/conn.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/cancel.h"

namespace zb::db::detail {
namespace {

// The first Conn::open on any thread runs mysql_library_init; every later call skips it.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The statement's error; where the client library left the statement's text empty, the
// connection's, and at least the number, so a failure never reads as an empty line.
Error stmt_error(MYSQL_STMT* st, MYSQL* conn) {
  Error e(mysql_stmt_error(st), static_cast<int>(mysql_stmt_errno(st)));
  if (e.message.empty() && mysql_errno(conn) != 0) {
    e = Error(mysql_error(conn), static_cast<int>(mysql_errno(conn)));
  }
  // With both texts empty the number still shows, e.g. "mysql: statement failed (error 0)" when
  // neither side recorded one.
  if (e.message.empty()) e.message = fmt::format("mysql: statement failed (error {})", e.code);
  return e;
}

// ---- arguments ----

struct Params {
  // One bind per argument, in argument order; times holds the MYSQL_TIME copies that DateTime
  // binds point at, since DateTime is not laid out as MYSQL_TIME.
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
};

void bind_args(const Args& args, Params& p) {
  p.binds.assign(args.size(), MYSQL_BIND{});
  // Each argument pushes at most one entry, so with this capacity no push_back reallocates.
  p.times.reserve(args.size());  // pointers into it must stay put
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = p.binds[i];
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Buffers point into the caller's args without copying, so args must stay alive and
          // unchanged until mysql_stmt_execute returns; the cast only fits MYSQL_BIND's non-const
          // buffer field.
          void* ptr = const_cast<void*>(static_cast<const void*>(&x));
          if constexpr (std::is_same_v<T, std::monostate>) {
            // SQL NULL: no buffer is needed.
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = ptr;
            // Without the unsigned flag a uint64_t such as 2^63 would be sent as a negative
            // number.
            b.is_unsigned = std::is_same_v<T, uint64_t>;
          } else if constexpr (std::is_same_v<T, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = ptr;
          } else if constexpr (std::is_same_v<T, float>) {
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = ptr;
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(x.data());
            // The length comes from buffer_length, so the string may hold NUL bytes and needs no
            // terminator.
            b.buffer_length = x.size();
          } else if constexpr (std::is_same_v<T, Bytes>) {
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = const_cast<char*>(x.data.data());
            b.buffer_length = x.data.size();
          } else if constexpr (std::is_same_v<T, DateTime>) {
            MYSQL_TIME t{};
            t.year = static_cast<unsigned>(x.year);
            t.month = static_cast<unsigned>(x.month);
            t.day = static_cast<unsigned>(x.day);
            t.hour = static_cast<unsigned>(x.hour);
            t.minute = static_cast<unsigned>(x.minute);
            t.second = static_cast<unsigned>(x.second);
            t.time_type = MYSQL_TIMESTAMP_DATETIME;
            p.times.push_back(t);
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &p.times.back();
          }
        },
        args[i]);
  }
}

// ---- result columns ----

enum class Kind { Int, UInt, Float, Double, Text, Time };

// Chooses the C type each column is fetched into; value_of later turns the fetched buffer back
// into a Value by the same Kind.
Kind kind_of(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      return Kind::Int;  // unsigned ones fit as well
    case MYSQL_TYPE_LONGLONG:
      // Only a 64-bit unsigned column can exceed int64_t; marking it UInt makes
      // 18446744073709551615 come back as that uint64_t and not as -1.
      return (f.flags & UNSIGNED_FLAG) ? Kind::UInt : Kind::Int;
    case MYSQL_TYPE_FLOAT:
      return Kind::Float;
    case MYSQL_TYPE_DOUBLE:
      return Kind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return Kind::Time;
    default:
      return Kind::Text;  // character, binary, DECIMAL, TIME, BIT, ENUM, SET, JSON, NULL
  }
}

// The fetch target of one result column: its bind's length, is_null and error pointers point into
// it, so the vector of Columns must not be resized after binding; buf is used only for Text.
struct Column {
  Kind kind = Kind::Text;
  int64_t i = 0;
  double d = 0;
  float f = 0;
  MYSQL_TIME t{};
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Text buffers start small and grow to the longest value seen.
constexpr unsigned long kInitialText = 1024;

void bind_column(const MYSQL_FIELD& f, Column& c, MYSQL_BIND& b) {
  c.kind = kind_of(f);
  b = MYSQL_BIND{};
  b.length = &c.length;
  b.is_null = &c.is_null;
  b.error = &c.error;
  switch (c.kind) {
    case Kind::Int:
    case Kind::UInt:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      break;
    case Kind::Float:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.f;
      break;
    case Kind::Double:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
      break;
    case Kind::Time:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.t;
      break;
    case Kind::Text:
      // The starting buffer is the declared length clamped to 16..1024 bytes: a declared length of
      // 40 gets 40, one of 65535 gets 1024, one of 1 gets 16. Longer values are fetched again in
      // query after truncation.
      c.buf.resize(std::clamp<unsigned long>(f.length, 16, kInitialText));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
      break;
  }
}

DateTime to_date_time(const MYSQL_TIME& t) {
  // An all-zero value (a zero date) becomes an empty DateTime instead of going through
  // make_local_date_time.
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0) {
    return DateTime{};
  }
  return make_local_date_time(static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                              static_cast<int>(t.hour), static_cast<int>(t.minute),
                              static_cast<int>(t.second));
}

Value value_of(Column& c) {
  if (c.is_null) return std::monostate{};
  switch (c.kind) {
    case Kind::Int:
      return c.i;
    case Kind::UInt:
      // The bind was marked unsigned, so the 64 bits in c.i hold an unsigned value and are only
      // reinterpreted.
      return static_cast<uint64_t>(c.i);
    case Kind::Float:
      return c.f;
    case Kind::Double:
      return c.d;
    case Kind::Time:
      return to_date_time(c.t);
    case Kind::Text:
      break;
  }
  // length reports the value's full size even when truncated; taking the smaller of it and the
  // buffer keeps the read in bounds, e.g. length 3000 with 1024 bytes reads 1024.
  return std::string(c.buf.data(), std::min<unsigned long>(c.length, c.buf.size()));
}

// Frees the current result set and any further ones (a CALL returns several); false when the
// server failed on one of them (the statement's error says why).
bool drain_results(MYSQL_STMT* st) {
  mysql_stmt_free_result(st);
  while (mysql_stmt_more_results(st)) {
    // 0 means another result is ready, -1 means none is left, and a positive value means the
    // server failed on it.
    int r = mysql_stmt_next_result(st);
    if (r > 0) return false;
    if (r < 0) break;
    mysql_stmt_free_result(st);
  }
  return true;
}

}  // namespace

// The first switch exempts per-statement client errors before the range test, because those codes
// lie in the client range too. 2013, which a shut-down socket gives, falls in the range and
// returns true; an ordinary server error such as a duplicate key reaches the last switch and
// returns false.
bool is_connection_error(unsigned code) {
  switch (code) {
    // Client-side errors that concern one statement only.
    case CR_NO_PREPARE_STMT:
    case CR_PARAMS_NOT_BOUND:
    case CR_INVALID_PARAMETER_NO:
    case CR_INVALID_BUFFER_USE:
    case CR_UNSUPPORTED_PARAM_TYPE:
    case CR_NO_DATA:
    case CR_NO_STMT_METADATA:
    case CR_STMT_CLOSED:
    case CR_NEW_STMT_METADATA:
      return false;
    default:
      break;
  }
  // Every other client-side error leaves the connection in an unknown state.
  if ((code >= 2000 && code < 3000) || (code >= 5000 && code < 6000)) return true;
  // Server errors meaning the session itself ended or its network traffic failed.
  switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

std::string local_utc_offset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff is seconds east of UTC, with any daylight saving included; it is read afresh on each
  // call, so a change of offset shows at once.
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  // Example: off -16200 gives sign '-', 16200/3600 = 4 and (16200 % 3600)/60 = 30, so "-04:30".
  return fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

Result<std::unique_ptr<Conn>> Conn::open(const ConnParams& p) {
  if (auto ok = check_conn_params(p); !ok) return std::unexpected(ok.error());
  library_init();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail("mysql: out of memory");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // Connect timeout in seconds; read and write timeouts are set only when configured above zero,
  // otherwise the library's default holds.
  unsigned timeout = 5;
  unsigned local_infile = 0;  // a null pointer here would switch it on
  my_bool reconnect = 0;      // a silent reconnect would lose the session and its statements
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Copied into locals because mysql_options takes a pointer to an unsigned.
  unsigned read_timeout = p.read_timeout_seconds, write_timeout = p.write_timeout_seconds;
  if (read_timeout > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  if (write_timeout > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  // Set before connecting so the handshake already uses this charset; SET NAMES below adds the
  // collation.
  mysql_options(m, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
  // No CLIENT_FOUND_ROWS (rows affected counts changed rows) and no multi-statements.
  if (mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(),
                         p.database.empty() ? nullptr : p.database.c_str(), p.port, nullptr, 0) == nullptr) {
    Error e(mysql_error(m), static_cast<int>(mysql_errno(m)));
    mysql_close(m);
    return std::unexpected(std::move(e));
  }
  std::unique_ptr<Conn> c(new Conn(m));
  // Both stamps start at the opening time.
  c->created = c->returned = Clock::now();
  // Charset and collation are checked identifiers; the offset is made of digits.
  std::string tz = local_utc_offset();
  auto set =
      c->exec_text(fmt::format("SET NAMES {} COLLATE {}, time_zone = '{}'", p.charset, p.collation, tz));
  // Returning here destroys c, whose destructor closes the connection.
  if (!set) return std::unexpected(set.error());
  // Recorded only after the SET succeeded, so sync_time_zone compares against what the session
  // really has.
  c->time_zone_ = tz;
  return c;
}

Conn::~Conn() {
  // Only cached statements are still open here; owned ones are closed by done or failed.
  for (auto& [sql, entry] : cache_) mysql_stmt_close(entry.stmt);
  mysql_close(mysql_);
}

Error Conn::conn_error() {
  Error e(mysql_error(mysql_), static_cast<int>(mysql_errno(mysql_)));
  note_error(mysql_errno(mysql_));
  return e;
}

void Conn::note_error(unsigned code) {
  if (is_connection_error(code)) broken_ = true;
}

void Conn::set_cache_limit(size_t n) {
  // A smaller limit evicts the least recently used entries until the cache fits; 0 empties it, and
  // statement() then stops caching.
  cache_limit_ = n;
  while (cache_.size() > cache_limit_) evict_oldest();
}

// Linear scan for the smallest last_use among entries with enough parameters; tick_ only grows, so
// smallest means least recently used. Nothing is evicted when no entry qualifies.
void Conn::evict_oldest(unsigned long min_params) {
  auto oldest = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.params >= min_params &&
        (oldest == cache_.end() || it->second.last_use < oldest->second.last_use))
      oldest = it;
  }
  if (oldest == cache_.end()) return;
  mysql_stmt_close(oldest->second.stmt);
  cached_params_ -= oldest->second.params;
  cache_.erase(oldest);
}

Result<Conn::Stmt> Conn::statement(std::string_view sql) {
  // Reset so the flag describes only this call.
  failed_before_execute_ = false;
  if (auto it = cache_.find(sql); it != cache_.end()) {
    it->second.last_use = ++tick_;
    // Not owned, so done leaves it open in the cache.
    return Stmt{it->second.stmt, false};
  }
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (st == nullptr) return std::unexpected(conn_error());
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    Error e = stmt_error(st, mysql_);
    mysql_stmt_close(st);
    note_error(static_cast<unsigned>(e.code));
    failed_before_execute_ = true;  // preparing executes nothing
    return std::unexpected(std::move(e));
  }
  // A kept statement holds the client library's description of every parameter, so what a
  // connection keeps is bounded by their total: the multi-row writes, whose text changes with
  // their row count, push each other out, while the one a busy store repeats stays.
  const unsigned long params = mysql_stmt_param_count(st);
  // Returned as owned, so done or failed closes it and it never enters the cache.
  if (cache_limit_ == 0 || params > kMaxCachedStatementParams) return Stmt{st, true};
  while (cache_.size() >= cache_limit_) evict_oldest();
  // Room for the parameters comes from statements that have some (cached_params_ is above 0).
  while (cached_params_ + params > kMaxCachedStatementParams) evict_oldest(1);
  // The new entry gets the newest tick, so the next eviction passes over it.
  cache_.emplace(std::string(sql), Cached{st, ++tick_, params});
  cached_params_ += params;
  return Stmt{st, false};
}

void Conn::done(Stmt& s) {
  if (s.owned) mysql_stmt_close(s.stmt);
  s.stmt = nullptr;
}

Error Conn::failed(Stmt& s, std::string_view sql) {
  // The error is read before the statement is closed, since closing discards it.
  Error e = stmt_error(s.stmt, mysql_);
  note_error(static_cast<unsigned>(e.code));
  // A statement that failed half-way is not worth trusting again: prepare it afresh next time.
  if (!s.owned) {
    // Looked up by text, so the next statement() for this SQL prepares it afresh.
    if (auto it = cache_.find(sql); it != cache_.end()) {
      cached_params_ -= it->second.params;
      cache_.erase(it);
    }
  }
  mysql_stmt_close(s.stmt);
  s.stmt = nullptr;
  return e;
}

Result<Conn::Stmt> Conn::execute(std::string_view sql, const Args& args) {
  // At most two passes: only attempt 0 may retry.
  for (int attempt = 0;; ++attempt) {
    auto s = statement(sql);
    if (!s) return s;
    MYSQL_STMT* st = s->stmt;
    unsigned long want = mysql_stmt_param_count(st);
    // Checked before binding, since mysql_stmt_bind_param reads one bind per parameter; 3
    // placeholders with 2 arguments returns "sql: expected 3 arguments, got 2".
    if (want != args.size()) {
      done(*s);  // refused before anything was sent
      return fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    }
    // Lives until the end of this pass, so the bound buffers stay valid through
    // mysql_stmt_execute.
    Params params;
    if (!args.empty()) {
      bind_args(args, params);
      if (mysql_stmt_bind_param(st, params.binds.data()) != 0) return std::unexpected(failed(*s, sql));
    }
    // The statement stays open; the caller must end it with done or failed.
    if (mysql_stmt_execute(st) == 0) return s;
    // The columns of the result changed since the statement was prepared (the table was altered):
    // the client library refuses the result, so prepare the statement again. Only statements
    // that return rows get here, and none of their rows was read.
    bool reprepare = mysql_stmt_errno(st) == CR_NEW_STMT_METADATA && attempt == 0;
    Error e = failed(*s, sql);
    if (!reprepare) return std::unexpected(std::move(e));
  }
}

namespace {

// One statement seen by the calling thread's Cancel, if it has one (db/cancel.h).
class Watched {
 public:
  // The socket is registered for the whole call, row fetching included; when refused, cancel_ is
  // cleared so the destructor does not call leave for a socket never entered.
  explicit Watched(MYSQL* m) : cancel_(current_cancel()), fd_(static_cast<int>(mysql_get_socket(m))) {
    if (cancel_ != nullptr && !cancel_->enter(fd_)) {
      refused_ = true;
      cancel_ = nullptr;
    }
  }
  ~Watched() {
    if (cancel_ != nullptr) cancel_->leave(fd_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool refused() const { return refused_; }

 private:
  Cancel* cancel_;
  int fd_;
  bool refused_ = false;
};

}  // namespace

Result<ExecResult> Conn::exec(std::string_view sql, const Args& args) {
  Watched watched(mysql_);
  if (watched.refused()) return statement_cancelled();
  auto s = execute(sql, args);
  if (!s) return std::unexpected(s.error());
  ExecResult r;
  // Rows affected are read only when the statement returns no columns; otherwise they stay at
  // ExecResult's default.
  if (mysql_stmt_field_count(s->stmt) == 0) {
    r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(s->stmt));
  }
  r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(s->stmt));
  // Unread results would block the next command on this connection, so they are drained before the
  // statement is released.
  if (!drain_results(s->stmt)) return std::unexpected(failed(*s, sql));
  done(*s);
  return r;
}

Result<Table> Conn::query(std::string_view sql, const Args& args, size_t max_rows) {
  Watched watched(mysql_);
  if (watched.refused()) return statement_cancelled();
  auto s = execute(sql, args);
  if (!s) return std::unexpected(s.error());
  MYSQL_STMT* st = s->stmt;
  Table table;
  // Null for a statement with no result columns: the table stays empty and only the drain runs.
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (meta != nullptr) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // Sized once and never resized, because each bind points into its Column.
    std::vector<Column> cols(n);
    std::vector<MYSQL_BIND> binds(n);
    table.columns.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      table.columns.emplace_back(fields[i].name, fields[i].name_length);
      bind_column(fields[i], cols[i], binds[i]);
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st, binds.data()) != 0) return std::unexpected(failed(*s, sql));
    // Rows beyond max_rows are not read into the table; drain_results frees them.
    while (table.rows.size() < max_rows) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // 1 is a fetch error; MYSQL_DATA_TRUNCATED still delivered the row.
      if (rc == 1) return std::unexpected(failed(*s, sql));
      bool grown = false;
      if (rc == MYSQL_DATA_TRUNCATED) {
        for (unsigned i = 0; i < n; ++i) {
          Column& c = cols[i];
          // Only a non-null Text value longer than its buffer needs refetching.
          if (c.kind != Kind::Text || c.is_null || c.length <= c.buf.size()) continue;
          c.buf.resize(c.length);
          binds[i].buffer = c.buf.data();
          binds[i].buffer_length = c.buf.size();
          // Refetches this one column from offset 0 into the grown buffer, e.g. a 3000-byte value
          // after a 1024-byte first read.
          if (mysql_stmt_fetch_column(st, &binds[i], i, 0) != 0) return std::unexpected(failed(*s, sql));
          grown = true;
        }
      }
      std::vector<Value> row;
      row.reserve(n);
      for (auto& c : cols) row.push_back(value_of(c));
      table.rows.push_back(std::move(row));
      // Rebinding hands the grown buffers' new addresses to the library for the following fetches;
      // it comes after the row is built from the current ones.
      if (grown && mysql_stmt_bind_result(st, binds.data()) != 0) return std::unexpected(failed(*s, sql));
    }
  }
  if (!drain_results(st)) return std::unexpected(failed(*s, sql));
  done(*s);
  return table;
}

// Runs unprepared text: every result set is read and freed so the connection is ready for the next
// command, and the counts come from the first result only.
Result<ExecResult> Conn::exec_text(std::string_view sql) {
  Watched watched(mysql_);
  if (watched.refused()) return statement_cancelled();
  failed_before_execute_ = false;
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return std::unexpected(conn_error());
  ExecResult r;
  bool first = true;
  for (;;) {
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res != nullptr) {
      mysql_free_result(res);
    } else if (mysql_field_count(mysql_) != 0) {
      return std::unexpected(conn_error());
    } else if (first) {
      r.rows_affected = static_cast<int64_t>(mysql_affected_rows(mysql_));
      r.last_insert_id = static_cast<int64_t>(mysql_insert_id(mysql_));
    }
    first = false;
    int next = mysql_next_result(mysql_);
    // Same convention as mysql_stmt_next_result: positive is an error and -1 means no result is
    // left.
    if (next > 0) return std::unexpected(conn_error());
    if (next < 0) break;
  }
  return r;
}

Result<void> Conn::ping() {
  Watched watched(mysql_);
  // Runs under Watched, so a cancel interrupts a ping too.
  if (watched.refused()) return statement_cancelled();
  failed_before_execute_ = false;
  if (mysql_ping(mysql_) != 0) return std::unexpected(conn_error());
  return {};
}

bool Conn::peer_closed() const {
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  // No socket is counted as closed.
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a check that never waits; -1, an error, is also reported as closed.
  int r = poll(&p, 1, 0);
  return r != 0;  // readable (end of stream or an unasked packet), hung up, or an error
}

Result<void> Conn::sync_time_zone() {
  std::string tz = local_utc_offset();
  // Nothing is sent unless the offset changed, e.g. from "+01:00" to "+02:00" when daylight saving
  // begins.
  if (tz == time_zone_) return {};
  auto r = exec_text(fmt::format("SET time_zone = '{}'", tz));
  if (!r) {
    broken_ = true;  // the session would read dates in the wrong zone
    return std::unexpected(r.error());
  }
  time_zone_ = tz;
  return {};
}

}  // namespace zb::db::detail
