/*
 * Implements Pool and Tx over a shared PoolCore, which keeps the idle list, the open count, the
 * limits and the statistics under one mutex. acquire reuses the most recently returned idle
 * connection if it is still fit, otherwise opens a new one while under the open limit, otherwise
 * waits for release to signal. Connections are always destroyed with the mutex released. A cleaner
 * thread, started once a lifetime or idle time is set, evicts expired idle connections. Pool
 * statements go through run, which may retry once; a Tx keeps one connection until finish or
 * abandon returns it.
 */
#include "db/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "db/cancel.h"
#include "db/conn.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace zb::db {
namespace detail {

constexpr const char* kClosed = "sql: database is closed";
constexpr const char* kTxDone = "sql: transaction has already been committed or rolled back";

// Held through shared_ptr by Pool and by each Tx, so a Tx can still return its connection after
// its Pool is destroyed; close only marks the core closed, and release then discards what comes
// back.
class PoolCore {
 public:
  explicit PoolCore(ConnParams p) : params_(std::move(p)) {}
  ~PoolCore() { close(); }

  Result<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> c);
  void close();

  void set_max_open(int n);
  void set_max_idle(int n);
  void set_lifetime(std::chrono::milliseconds d);
  void set_idle_time(std::chrono::milliseconds d);
  void set_stmt_cache(int n);
  void set_max_wait(std::chrono::milliseconds d);
  PoolStats stats() const;

  // Runs op on a borrowed connection; one more try on another connection when the first one
  // failed before anything was executed.
  template <class Op>
  auto run(Op op) -> decltype(op(std::declval<Conn&>())) {
    for (int attempt = 0;; ++attempt) {
      auto c = acquire();
      if (!c) return std::unexpected(c.error());
      auto r = op(**c);
      // Only the first attempt retries, and only when the connection broke before executing.
      // release discards a broken connection, so the second attempt never gets the same one.
      bool retry = !r && attempt == 0 && (*c)->broken() && (*c)->failed_before_execute();
      release(std::move(*c));
      if (!retry) return r;
    }
  }

 private:
  using Conns = std::vector<std::unique_ptr<Conn>>;
  // A zero lifetime or idle time disables that check.
  bool lifetime_over(const Conn& c, Clock::time_point now) const {
    return lifetime_.count() > 0 && now - c.created >= lifetime_;
  }
  bool idle_over(const Conn& c, Clock::time_point now) const {
    return idle_time_.count() > 0 && now - c.returned >= idle_time_;
  }
  // Takes idle connections past their lifetime or idle time out of the list (lock held).
  Conns take_expired(Clock::time_point now);
  void trim_idle(size_t keep, Conns& out);  // lock held
  void start_cleaner();                     // lock held
  void cleaner_loop();

  const ConnParams params_;
  mutable std::mutex mu_;
  std::condition_variable available_;
  std::condition_variable cleaner_wake_;
  Conns idle_;  // most recently returned last
  // Counts idle connections, connections in use, and connections still being opened.
  int num_open_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  size_t stmt_cache_ = 64;
  std::chrono::milliseconds lifetime_{0};
  std::chrono::milliseconds idle_time_{0};
  std::chrono::milliseconds max_wait_{0};
  // Borrowers blocked in acquire. While any wait, release keeps connections beyond max_idle_ so a
  // waiter can take one instead of opening a new one.
  int waiting_ = 0;
  bool closed_ = false;
  std::thread cleaner_;
  int64_t wait_count_ = 0;
  std::chrono::nanoseconds wait_duration_{0};
  int64_t max_idle_closed_ = 0, max_idle_time_closed_ = 0, max_lifetime_closed_ = 0;
};

Result<std::unique_ptr<Conn>> PoolCore::acquire() {
  // A thread whose statements were cancelled borrows nothing more (db/cancel.h).
  if (const Cancel* cancel = current_cancel(); cancel != nullptr && cancel->cancelled())
    return statement_cancelled();
  std::unique_lock lk(mu_);
  bool counted = false;
  Clock::time_point wait_start;
  Clock::time_point give_up = Clock::time_point::max();
  for (;;) {
    if (closed_) return fail(kClosed);
    // Taken from the back, so the most recently returned connection is reused first.
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      auto now = Clock::now();
      bool expired = lifetime_over(*c, now) || idle_over(*c, now);
      if (expired) {
        (lifetime_over(*c, now) ? max_lifetime_closed_ : max_idle_time_closed_)++;
      }
      // Copied under the lock, because set_stmt_cache may change it once the lock is released.
      size_t cache_limit = stmt_cache_;
      lk.unlock();
      // These checks run with the lock released so other borrowers are not held up. Failing any of
      // them closes the connection and loops on to the next idle one.
      if (!expired && !c->peer_closed() && c->sync_time_zone()) {
        c->set_cache_limit(cache_limit);
        return c;
      }
      c.reset();  // closes it outside the lock
      lk.lock();
      // The slot is free again, so one waiter is woken to reuse it or open a connection.
      --num_open_;
      available_.notify_one();
      continue;
    }
    if (max_open_ <= 0 || num_open_ < max_open_) {
      // The slot is reserved before unlocking, so concurrent openers cannot together pass
      // max_open_.
      ++num_open_;
      size_t cache_limit = stmt_cache_;
      lk.unlock();
      auto c = Conn::open(params_);
      if (!c) {
        lk.lock();
        --num_open_;
        available_.notify_one();
        return std::unexpected(c.error());
      }
      (*c)->set_cache_limit(cache_limit);
      return c;
    }
    // Counted once per acquire. The deadline is fixed at the first wait, so wake-ups that find
    // nothing do not extend it.
    if (!counted) {
      counted = true;
      ++wait_count_;
      wait_start = Clock::now();
      if (max_wait_.count() > 0) give_up = wait_start + max_wait_;
    }
    ++waiting_;
    bool late = false;
    if (give_up == Clock::time_point::max())
      available_.wait(lk);
    else
      late = available_.wait_until(lk, give_up) == std::cv_status::timeout;
    --waiting_;
    wait_duration_ += Clock::now() - wait_start;
    // Restarted after each wait so the next wait adds only its own time to wait_duration_.
    wait_start = Clock::now();
    // A timeout fails only if the pool is still full. If an idle connection or a free slot
    // appeared, the loop takes it; if the pool closed, the loop returns kClosed. Once past the
    // deadline, each later wait times out at once.
    if (late && !closed_ && idle_.empty() && max_open_ > 0 && num_open_ >= max_open_) {
      return fail(fmt::format("sql: no free connection within {} ms", max_wait_.count()),
                  kErrNoFreeConnection);
    }
  }
}

void PoolCore::release(std::unique_ptr<Conn> c) {
  if (!c) return;
  std::unique_lock lk(mu_);
  auto now = Clock::now();
  // For example, with max_idle_ 2, two idle connections and one waiter, a healthy connection is
  // kept as a third idle one.
  bool keep = !closed_ && !c->broken() && !lifetime_over(*c, now) &&
              (waiting_ > 0 || idle_.size() < static_cast<size_t>(std::max(max_idle_, 0)));
  if (keep) {
    c->returned = now;
    idle_.push_back(std::move(c));
  } else {
    // Only healthy connections turned away by a limit are counted; broken ones and those returned
    // after close are not.
    if (!closed_ && !c->broken()) (lifetime_over(*c, now) ? max_lifetime_closed_ : max_idle_closed_)++;
    --num_open_;
  }
  // Signalled even when the connection is discarded, because the lower open count may let a waiter
  // open a new one.
  available_.notify_one();
  lk.unlock();
  // Null if the connection went to the idle list; otherwise the connection is closed here, outside
  // the lock.
  c.reset();
}

void PoolCore::close() {
  Conns doomed;
  std::thread cleaner;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      // Only idle connections leave the count now; connections in use are decremented by release
      // when they return.
      num_open_ -= static_cast<int>(idle_.size());
      doomed = std::move(idle_);
      idle_.clear();
    }
    // The thread is taken out under the lock and joined outside it, because cleaner_loop needs mu_
    // to see closed_. A second close finds no thread to join.
    cleaner = std::move(cleaner_);
  }
  available_.notify_all();
  cleaner_wake_.notify_all();
  if (cleaner.joinable()) cleaner.join();
}

// Erases from the front, where the oldest returned connections sit, counting each as closed by the
// idle limit.
void PoolCore::trim_idle(size_t keep, Conns& out) {
  // The oldest returned ones go first.
  while (idle_.size() > keep) {
    out.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --num_open_;
    ++max_idle_closed_;
  }
}

void PoolCore::set_max_open(int n) {
  Conns doomed;
  {
    std::lock_guard lk(mu_);
    max_open_ = std::max(n, 0);
    // Raising the open limit never raises the idle limit; lowering it below the idle limit trims
    // the idle list at once.
    if (max_open_ > 0 && max_idle_ > max_open_) {
      max_idle_ = max_open_;
      trim_idle(static_cast<size_t>(max_idle_), doomed);
    }
  }
  // Notifies all waiters, because a raised limit may let several of them open connections.
  available_.notify_all();
}

void PoolCore::set_max_idle(int n) {
  Conns doomed;
  std::lock_guard lk(mu_);
  // A value of 0 or less trims every idle connection.
  max_idle_ = std::max(n, 0);
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  trim_idle(static_cast<size_t>(max_idle_), doomed);
  // doomed is destroyed after the lock is released (declared first).
}

void PoolCore::set_lifetime(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  lifetime_ = std::max(d, std::chrono::milliseconds(0));
  start_cleaner();
  // Wakes the cleaner so it recomputes its sleep with the new limits.
  cleaner_wake_.notify_all();
}

void PoolCore::set_idle_time(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  idle_time_ = std::max(d, std::chrono::milliseconds(0));
  start_cleaner();
  cleaner_wake_.notify_all();
}

void PoolCore::set_max_wait(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  max_wait_ = std::max(d, std::chrono::milliseconds(0));
}

void PoolCore::set_stmt_cache(int n) {
  std::lock_guard lk(mu_);
  stmt_cache_ = static_cast<size_t>(std::max(n, 0));
}

PoolStats PoolCore::stats() const {
  std::lock_guard lk(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.open = num_open_;
  s.idle = static_cast<int>(idle_.size());
  // Connections still being opened count as in use here.
  s.in_use = num_open_ - s.idle;
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  s.max_idle_closed = max_idle_closed_;
  s.max_idle_time_closed = max_idle_time_closed_;
  s.max_lifetime_closed = max_lifetime_closed_;
  return s;
}

PoolCore::Conns PoolCore::take_expired(Clock::time_point now) {
  Conns out;
  for (auto it = idle_.begin(); it != idle_.end();) {
    bool life = lifetime_over(**it, now);
    if (life || idle_over(**it, now)) {
      (life ? max_lifetime_closed_ : max_idle_time_closed_)++;
      out.push_back(std::move(*it));
      it = idle_.erase(it);
      --num_open_;
    } else {
      ++it;
    }
  }
  return out;
}

// Started at most once. Setting both limits back to zero later leaves the thread waiting on
// cleaner_wake_ rather than stopping it.
void PoolCore::start_cleaner() {
  if (closed_ || cleaner_.joinable()) return;
  if (lifetime_.count() == 0 && idle_time_.count() == 0) return;
  // A throw out of the loop is logged and the loop runs again; it returns once the pool closes.
  cleaner_ = std::thread([this] {
    util::name_this_thread("zb-db-cleaner");
    while (!util::run_logged("[db] pool cleaner", [this] { cleaner_loop(); })) {
    }
  });
}

void PoolCore::cleaner_loop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (lifetime_.count() == 0 && idle_time_.count() == 0) {
      cleaner_wake_.wait(lk);
      continue;
    }
    auto now = Clock::now();
    // Expired connections are closed with the lock released, then the loop checks again before
    // sleeping.
    Conns doomed = take_expired(now);
    if (!doomed.empty()) {
      lk.unlock();
      available_.notify_all();
      doomed.clear();
      lk.lock();
      continue;
    }
    // Sleep until the first idle connection expires, and never longer than the shorter limit
    // (a connection returned meanwhile expires no sooner than that).
    auto shorter = lifetime_.count() == 0    ? idle_time_
                   : idle_time_.count() == 0 ? lifetime_
                                             : std::min(lifetime_, idle_time_);
    // For example, with lifetime 60 s and idle time 10 s, the sleep ends at most 10 s from now, or
    // earlier if an idle connection reaches created+60 s or returned+10 s first.
    auto wake = now + shorter;
    for (const auto& c : idle_) {
      if (lifetime_.count() > 0) wake = std::min(wake, c->created + lifetime_);
      if (idle_time_.count() > 0) wake = std::min(wake, c->returned + idle_time_);
    }
    cleaner_wake_.wait_until(lk, wake);
  }
}

}  // namespace detail

using detail::Conn;
using detail::PoolCore;

// Only charset, collation and port are checked; host, user and database pass through unchecked.
Result<void> check_conn_params(const ConnParams& p) {
  auto ident = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  if (!ident(p.charset)) return fail("mysql: invalid charset \"" + p.charset + "\"");
  if (!ident(p.collation)) return fail("mysql: invalid collation \"" + p.collation + "\"");
  // The port is unsigned, so 0 and values above 65535 are the only out-of-range cases.
  if (p.port == 0 || p.port > 65535) return fail("mysql: invalid port");
  return {};
}

// All rows share one layout built from the column names, rather than each row holding its own
// copy.
Rows to_rows(Table&& table) {
  Rows rows;
  rows.reserve(table.rows.size());
  auto layout = std::make_shared<const RowLayout>(table.columns);
  for (auto& r : table.rows) rows.emplace_back(layout, std::move(r));
  return rows;
}

Result<Pool> Pool::open(ConnParams params) {
  if (auto ok = check_conn_params(params); !ok) return std::unexpected(ok.error());
  return Pool(std::make_shared<PoolCore>(std::move(params)));
}

Pool::Pool(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}
Pool::Pool(Pool&&) noexcept = default;
// Closes the core it already holds before taking the other one; a Tx still holding that core can
// return its connection afterwards.
Pool& Pool::operator=(Pool&& o) noexcept {
  if (this != &o) {
    if (core_) core_->close();
    core_ = std::move(o.core_);
  }
  return *this;
}
Pool::~Pool() {
  if (core_) core_->close();
}

// A moved-from Pool has no core, so every setter on it does nothing.
void Pool::set_max_open_conns(int n) {
  if (core_) core_->set_max_open(n);
}
void Pool::set_max_idle_conns(int n) {
  if (core_) core_->set_max_idle(n);
}
void Pool::set_conn_max_lifetime(std::chrono::milliseconds d) {
  if (core_) core_->set_lifetime(d);
}
void Pool::set_conn_max_idle_time(std::chrono::milliseconds d) {
  if (core_) core_->set_idle_time(d);
}
void Pool::set_max_cached_statements(int n) {
  if (core_) core_->set_stmt_cache(n);
}
void Pool::set_max_wait(std::chrono::milliseconds d) {
  if (core_) core_->set_max_wait(d);
}

Result<void> Pool::ping() {
  if (!core_) return fail(detail::kClosed);
  return core_->run([](Conn& c) { return c.ping(); });
}

Result<ExecResult> Pool::exec(std::string_view sql, const Args& args) {
  if (!core_) return fail(detail::kClosed);
  return core_->run([&](Conn& c) { return c.exec(sql, args); });
}

Result<Table> Pool::query_table(std::string_view sql, const Args& args, size_t max_rows) {
  if (!core_) return fail(detail::kClosed);
  return core_->run([&](Conn& c) { return c.query(sql, args, max_rows); });
}

// Reads every row, because query_table's default max_rows is unlimited.
Result<Rows> Pool::query(std::string_view sql, const Args& args) {
  auto t = query_table(sql, args);
  if (!t) return std::unexpected(t.error());
  return to_rows(std::move(*t));
}

Result<ExecResult> Pool::exec_text(std::string_view sql) {
  if (!core_) return fail(detail::kClosed);
  return core_->run([&](Conn& c) { return c.exec_text(sql); });
}

// Not built on run, because on success the connection stays with the Tx instead of going back to
// the pool. On the first failure over a broken connection, release discards it and one more
// connection is tried.
Result<Tx> Pool::begin() {
  if (!core_) return fail(detail::kClosed);
  for (int attempt = 0;; ++attempt) {
    auto c = core_->acquire();
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->exec_text("START TRANSACTION");
    if (r) return Tx(core_, std::move(*c));
    // A transaction that could not start leaves nothing behind on a lost connection.
    bool retry = attempt == 0 && (*c)->broken();
    core_->release(std::move(*c));
    if (!retry) return std::unexpected(r.error());
  }
}

// Always succeeds, including on a moved-from Pool.
Result<void> Pool::close() {
  if (core_) core_->close();
  return {};
}

PoolStats Pool::stats() const {
  return core_ ? core_->stats() : PoolStats{};
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<PoolCore> core, std::unique_ptr<Conn> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}
Tx::Tx(Tx&&) noexcept = default;
// The transaction this Tx already holds is rolled back before it takes the other one.
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    abandon();
    core_ = std::move(o.core_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Tx::~Tx() {
  abandon();
}

void Tx::abandon() {
  if (!conn_) return;
  // A failed rollback marks the connection broken, so release discards it rather than putting a
  // connection with an open transaction back on the idle list.
  if (!conn_->exec_text("ROLLBACK")) conn_->mark_broken();
  core_->release(std::move(conn_));
}

void Tx::release_if_broken() {
  // A lost connection loses the transaction too. Returning it here makes active() false, and every
  // later call fails with kTxDone.
  if (conn_ && conn_->broken()) core_->release(std::move(conn_));
}

Result<ExecResult> Tx::exec(std::string_view sql, const Args& args) {
  if (!conn_) return fail(detail::kTxDone);
  auto r = conn_->exec(sql, args);
  release_if_broken();
  return r;
}

Result<Rows> Tx::query(std::string_view sql, const Args& args) {
  if (!conn_) return fail(detail::kTxDone);
  auto t = conn_->query(sql, args, std::numeric_limits<size_t>::max());
  release_if_broken();
  if (!t) return std::unexpected(t.error());
  return to_rows(std::move(*t));
}

Result<ExecResult> Tx::exec_text(std::string_view sql) {
  if (!conn_) return fail(detail::kTxDone);
  auto r = conn_->exec_text(sql);
  release_if_broken();
  return r;
}

Result<void> Tx::finish(std::string_view sql) {
  if (!conn_) return fail(detail::kTxDone);
  auto r = conn_->exec_text(sql);
  // A failed COMMIT on a live connection is followed by ROLLBACK so the connection does not go
  // idle mid-transaction. The connection is released whatever the outcome, so the Tx is inactive
  // afterwards even on failure.
  if (!r && !conn_->broken() && !conn_->exec_text("ROLLBACK")) conn_->mark_broken();
  core_->release(std::move(conn_));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Tx::commit() {
  return finish("COMMIT");
}
Result<void> Tx::rollback() {
  return finish("ROLLBACK");
}

}  // namespace zb::db
