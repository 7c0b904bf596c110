#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "db/conn.h"
#include "util/log.h"

namespace zb::db {
namespace detail {

constexpr const char* kClosed = "sql: database is closed";
constexpr const char* kTxDone = "sql: transaction has already been committed or rolled back";

class PoolCore {
 public:
  explicit PoolCore(ConnParams p) : params_(std::move(p)) {}
  ~PoolCore() { close(); }

  Result<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> c);
  void close();

  void setMaxOpen(int n);
  void setMaxIdle(int n);
  void setLifetime(std::chrono::milliseconds d);
  void setIdleTime(std::chrono::milliseconds d);
  void setStmtCache(int n);
  PoolStats stats() const;

  // Runs op on a borrowed connection; one more try on another connection when the first one
  // failed before anything was executed.
  template <class Op>
  auto run(Op op) -> decltype(op(std::declval<Conn&>())) {
    for (int attempt = 0;; ++attempt) {
      auto c = acquire();
      if (!c) return std::unexpected(c.error());
      auto r = op(**c);
      bool retry = !r && attempt == 0 && (*c)->Broken() && (*c)->FailedBeforeExecute();
      release(std::move(*c));
      if (!retry) return r;
    }
  }

 private:
  using Conns = std::vector<std::unique_ptr<Conn>>;
  bool lifetimeOver(const Conn& c, Clock::time_point now) const {
    return lifetime_.count() > 0 && now - c.created >= lifetime_;
  }
  bool idleOver(const Conn& c, Clock::time_point now) const {
    return idleTime_.count() > 0 && now - c.returned >= idleTime_;
  }
  // Takes idle connections past their lifetime or idle time out of the list (lock held).
  Conns takeExpired(Clock::time_point now);
  void trimIdle(size_t keep, Conns& out);  // lock held
  void startCleaner();                     // lock held
  void cleanerLoop();

  const ConnParams params_;
  mutable std::mutex mu_;
  std::condition_variable available_;
  std::condition_variable cleanerWake_;
  Conns idle_;  // most recently returned last
  int numOpen_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  size_t stmtCache_ = 64;
  std::chrono::milliseconds lifetime_{0};
  std::chrono::milliseconds idleTime_{0};
  int waiting_ = 0;
  bool closed_ = false;
  std::thread cleaner_;
  int64_t waitCount_ = 0;
  std::chrono::nanoseconds waitDuration_{0};
  int64_t maxIdleClosed_ = 0, maxIdleTimeClosed_ = 0, maxLifetimeClosed_ = 0;
};

Result<std::unique_ptr<Conn>> PoolCore::acquire() {
  std::unique_lock lk(mu_);
  bool counted = false;
  Clock::time_point waitStart;
  for (;;) {
    if (closed_) return fail(kClosed);
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      auto now = Clock::now();
      bool expired = lifetimeOver(*c, now) || idleOver(*c, now);
      if (expired) {
        (lifetimeOver(*c, now) ? maxLifetimeClosed_ : maxIdleTimeClosed_)++;
      }
      size_t cacheLimit = stmtCache_;
      lk.unlock();
      if (!expired && !c->PeerClosed() && c->SyncTimeZone()) {
        c->SetCacheLimit(cacheLimit);
        return c;
      }
      c.reset();  // closes it outside the lock
      lk.lock();
      --numOpen_;
      available_.notify_one();
      continue;
    }
    if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
      ++numOpen_;
      size_t cacheLimit = stmtCache_;
      lk.unlock();
      auto c = Conn::Open(params_);
      if (!c) {
        lk.lock();
        --numOpen_;
        available_.notify_one();
        return std::unexpected(c.error());
      }
      (*c)->SetCacheLimit(cacheLimit);
      return c;
    }
    if (!counted) {
      counted = true;
      ++waitCount_;
      waitStart = Clock::now();
    }
    ++waiting_;
    available_.wait(lk);
    --waiting_;
    waitDuration_ += Clock::now() - waitStart;
    waitStart = Clock::now();
  }
}

void PoolCore::release(std::unique_ptr<Conn> c) {
  if (!c) return;
  std::unique_lock lk(mu_);
  auto now = Clock::now();
  bool keep = !closed_ && !c->Broken() && !lifetimeOver(*c, now) &&
              (waiting_ > 0 || idle_.size() < static_cast<size_t>(std::max(maxIdle_, 0)));
  if (keep) {
    c->returned = now;
    idle_.push_back(std::move(c));
  } else {
    if (!closed_ && !c->Broken()) (lifetimeOver(*c, now) ? maxLifetimeClosed_ : maxIdleClosed_)++;
    --numOpen_;
  }
  available_.notify_one();
  lk.unlock();
  c.reset();
}

void PoolCore::close() {
  Conns doomed;
  std::thread cleaner;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      numOpen_ -= static_cast<int>(idle_.size());
      doomed = std::move(idle_);
      idle_.clear();
    }
    cleaner = std::move(cleaner_);
  }
  available_.notify_all();
  cleanerWake_.notify_all();
  if (cleaner.joinable()) cleaner.join();
}

void PoolCore::trimIdle(size_t keep, Conns& out) {
  // The oldest returned ones go first.
  while (idle_.size() > keep) {
    out.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --numOpen_;
    ++maxIdleClosed_;
  }
}

void PoolCore::setMaxOpen(int n) {
  Conns doomed;
  {
    std::lock_guard lk(mu_);
    maxOpen_ = std::max(n, 0);
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) {
      maxIdle_ = maxOpen_;
      trimIdle(static_cast<size_t>(maxIdle_), doomed);
    }
  }
  available_.notify_all();
}

void PoolCore::setMaxIdle(int n) {
  Conns doomed;
  std::lock_guard lk(mu_);
  maxIdle_ = std::max(n, 0);
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  trimIdle(static_cast<size_t>(maxIdle_), doomed);
  // doomed is destroyed after the lock is released (declared first).
}

void PoolCore::setLifetime(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  lifetime_ = std::max(d, std::chrono::milliseconds(0));
  startCleaner();
  cleanerWake_.notify_all();
}

void PoolCore::setIdleTime(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  idleTime_ = std::max(d, std::chrono::milliseconds(0));
  startCleaner();
  cleanerWake_.notify_all();
}

void PoolCore::setStmtCache(int n) {
  std::lock_guard lk(mu_);
  stmtCache_ = static_cast<size_t>(std::max(n, 0));
}

PoolStats PoolCore::stats() const {
  std::lock_guard lk(mu_);
  PoolStats s;
  s.max_open = maxOpen_;
  s.open = numOpen_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = numOpen_ - s.idle;
  s.wait_count = waitCount_;
  s.wait_duration = waitDuration_;
  s.max_idle_closed = maxIdleClosed_;
  s.max_idle_time_closed = maxIdleTimeClosed_;
  s.max_lifetime_closed = maxLifetimeClosed_;
  return s;
}

PoolCore::Conns PoolCore::takeExpired(Clock::time_point now) {
  Conns out;
  for (auto it = idle_.begin(); it != idle_.end();) {
    bool life = lifetimeOver(**it, now);
    if (life || idleOver(**it, now)) {
      (life ? maxLifetimeClosed_ : maxIdleTimeClosed_)++;
      out.push_back(std::move(*it));
      it = idle_.erase(it);
      --numOpen_;
    } else {
      ++it;
    }
  }
  return out;
}

void PoolCore::startCleaner() {
  if (closed_ || cleaner_.joinable()) return;
  if (lifetime_.count() == 0 && idleTime_.count() == 0) return;
  // A throw out of the loop is logged and the loop runs again; it returns once the pool closes.
  cleaner_ = std::thread([this] {
    while (!util::run_logged("[db] pool cleaner", [this] { cleanerLoop(); })) {
    }
  });
}

void PoolCore::cleanerLoop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (lifetime_.count() == 0 && idleTime_.count() == 0) {
      cleanerWake_.wait(lk);
      continue;
    }
    auto now = Clock::now();
    Conns doomed = takeExpired(now);
    if (!doomed.empty()) {
      lk.unlock();
      available_.notify_all();
      doomed.clear();
      lk.lock();
      continue;
    }
    // Sleep until the first idle connection expires, and never longer than the shorter limit
    // (a connection returned meanwhile expires no sooner than that).
    auto shorter = lifetime_.count() == 0   ? idleTime_
                   : idleTime_.count() == 0 ? lifetime_
                                            : std::min(lifetime_, idleTime_);
    auto wake = now + shorter;
    for (const auto& c : idle_) {
      if (lifetime_.count() > 0) wake = std::min(wake, c->created + lifetime_);
      if (idleTime_.count() > 0) wake = std::min(wake, c->returned + idleTime_);
    }
    cleanerWake_.wait_until(lk, wake);
  }
}

}  // namespace detail

using detail::Conn;
using detail::PoolCore;

Result<void> CheckConnParams(const ConnParams& p) {
  auto ident = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  if (!ident(p.charset)) return fail("mysql: invalid charset \"" + p.charset + "\"");
  if (!ident(p.collation)) return fail("mysql: invalid collation \"" + p.collation + "\"");
  if (p.port == 0 || p.port > 65535) return fail("mysql: invalid port");
  return {};
}

Rows ToRows(Table&& table) {
  Rows rows;
  rows.reserve(table.rows.size());
  auto layout = std::make_shared<const RowLayout>(table.columns);
  for (auto& r : table.rows) rows.emplace_back(layout, std::move(r));
  return rows;
}

Result<Pool> Pool::Open(ConnParams params) {
  if (auto ok = CheckConnParams(params); !ok) return std::unexpected(ok.error());
  return Pool(std::make_shared<PoolCore>(std::move(params)));
}

Pool::Pool(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}
Pool::Pool(Pool&&) noexcept = default;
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

void Pool::SetMaxOpenConns(int n) {
  if (core_) core_->setMaxOpen(n);
}
void Pool::SetMaxIdleConns(int n) {
  if (core_) core_->setMaxIdle(n);
}
void Pool::SetConnMaxLifetime(std::chrono::milliseconds d) {
  if (core_) core_->setLifetime(d);
}
void Pool::SetConnMaxIdleTime(std::chrono::milliseconds d) {
  if (core_) core_->setIdleTime(d);
}
void Pool::SetMaxCachedStatements(int n) {
  if (core_) core_->setStmtCache(n);
}

Result<void> Pool::Ping() {
  if (!core_) return fail(detail::kClosed);
  return core_->run([](Conn& c) { return c.Ping(); });
}

Result<ExecResult> Pool::Exec(std::string_view sql, const Args& args) {
  if (!core_) return fail(detail::kClosed);
  return core_->run([&](Conn& c) { return c.Exec(sql, args); });
}

Result<Table> Pool::QueryTable(std::string_view sql, const Args& args, size_t max_rows) {
  if (!core_) return fail(detail::kClosed);
  return core_->run([&](Conn& c) { return c.Query(sql, args, max_rows); });
}

Result<Rows> Pool::Query(std::string_view sql, const Args& args) {
  auto t = QueryTable(sql, args);
  if (!t) return std::unexpected(t.error());
  return ToRows(std::move(*t));
}

Result<ExecResult> Pool::ExecText(std::string_view sql) {
  if (!core_) return fail(detail::kClosed);
  return core_->run([&](Conn& c) { return c.ExecText(sql); });
}

Result<Tx> Pool::Begin() {
  if (!core_) return fail(detail::kClosed);
  for (int attempt = 0;; ++attempt) {
    auto c = core_->acquire();
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->ExecText("START TRANSACTION");
    if (r) return Tx(core_, std::move(*c));
    // A transaction that could not start leaves nothing behind on a lost connection.
    bool retry = attempt == 0 && (*c)->Broken();
    core_->release(std::move(*c));
    if (!retry) return std::unexpected(r.error());
  }
}

Result<void> Pool::Close() {
  if (core_) core_->close();
  return {};
}

PoolStats Pool::Stats() const {
  return core_ ? core_->stats() : PoolStats{};
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<PoolCore> core, std::unique_ptr<Conn> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}
Tx::Tx(Tx&&) noexcept = default;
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
  if (!conn_->ExecText("ROLLBACK")) conn_->MarkBroken();
  core_->release(std::move(conn_));
}

void Tx::releaseIfBroken() {
  if (conn_ && conn_->Broken()) core_->release(std::move(conn_));
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  if (!conn_) return fail(detail::kTxDone);
  auto r = conn_->Exec(sql, args);
  releaseIfBroken();
  return r;
}

Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  if (!conn_) return fail(detail::kTxDone);
  auto t = conn_->Query(sql, args, std::numeric_limits<size_t>::max());
  releaseIfBroken();
  if (!t) return std::unexpected(t.error());
  return ToRows(std::move(*t));
}

Result<ExecResult> Tx::ExecText(std::string_view sql) {
  if (!conn_) return fail(detail::kTxDone);
  auto r = conn_->ExecText(sql);
  releaseIfBroken();
  return r;
}

Result<void> Tx::finish(std::string_view sql) {
  if (!conn_) return fail(detail::kTxDone);
  auto r = conn_->ExecText(sql);
  if (!r && !conn_->Broken() && !conn_->ExecText("ROLLBACK")) conn_->MarkBroken();
  core_->release(std::move(conn_));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Tx::Commit() {
  return finish("COMMIT");
}
Result<void> Tx::Rollback() {
  return finish("ROLLBACK");
}

}  // namespace zb::db
