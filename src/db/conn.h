#pragma once
// One MariaDB connection with its prepared-statement cache. Internal to the pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/pool.h"
#include "db/value.h"
#include "util/error.h"

struct st_mysql;
struct st_mysql_stmt;

namespace zb::db::detail {

using Clock = std::chrono::steady_clock;

// Error numbers after which a connection cannot be trusted any more.
bool is_connection_error(unsigned code);

// "+08:00": the process's current offset from UTC, as a session time_zone value.
std::string local_utc_offset();

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> open(const ConnParams& p);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<ExecResult> exec(std::string_view sql, const Args& args);
  Result<Table> query(std::string_view sql, const Args& args, size_t max_rows);
  Result<ExecResult> exec_text(std::string_view sql);
  Result<void> ping();

  // The server has closed its end or sent something unasked (only meaningful while idle).
  bool peer_closed() const;
  // Re-sets the session time zone when the local offset has changed since it was set.
  Result<void> sync_time_zone();
  void set_cache_limit(size_t n);

  bool broken() const { return broken_; }
  void mark_broken() { broken_ = true; }
  // The last failure happened before any statement was executed (safe to retry elsewhere).
  bool failed_before_execute() const { return failed_before_execute_; }

  Clock::time_point created;
  Clock::time_point returned;

 private:
  struct HashSv {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Cached {
    st_mysql_stmt* stmt;
    uint64_t last_use;
    unsigned long params;
  };
  // A statement borrowed from the cache, or one of its own when caching is off.
  struct Stmt {
    st_mysql_stmt* stmt = nullptr;
    bool owned = false;
  };

  explicit Conn(st_mysql* m) : mysql_(m) {}
  Result<Stmt> statement(std::string_view sql);
  // The statement prepared (or cached), its arguments bound and executed.
  Result<Stmt> execute(std::string_view sql, const Args& args);
  void done(Stmt& s);                           // after success
  Error failed(Stmt& s, std::string_view sql);  // after a failed execute or fetch
  Error conn_error();
  void note_error(unsigned code);
  // Closes the least recently used kept statement of at least min_params parameters.
  void evict_oldest(unsigned long min_params = 0);

  st_mysql* mysql_;
  std::unordered_map<std::string, Cached, HashSv, std::equal_to<>> cache_;
  size_t cache_limit_ = 64;
  unsigned long cached_params_ = 0;  // of the statements in cache_
  uint64_t tick_ = 0;
  std::string time_zone_;
  bool broken_ = false;
  bool failed_before_execute_ = false;
};

}  // namespace zb::db::detail
