/*
 * Opens the configured MySQL database and keeps one process-wide handle behind a reader-writer
 * lock. conn_params_from_config turns the database block into checked connection parameters,
 * OpenMySQL builds a small probe pool from them and pings it, and InitDB retunes that pool for
 * serving before swapping it in as the shared handle. GetDB hands out shared copies, so a caller's
 * copy keeps the object alive after InitDB or CloseDB replaces it, though by then it may be
 * closed. A separate atomic flag records whether start-up still waits for the database.
 */
#include "core/db_handle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "util/log.h"
#include "util/strings.h"

namespace zb::core {

using db::ConnParams;
using db::Database;
using db::MySQLDatabase;
using db::Pool;

namespace {

std::shared_mutex handle_mu;
std::shared_ptr<Database> handle;  // guarded by handle_mu
// Written and read only through set_database_awaited and database_awaited, never under handle_mu.
std::atomic<bool> awaited{false};

std::string or_default(std::string_view v, std::string_view fallback) {
  std::string t = util::trim(v);
  return t.empty() ? std::string(fallback) : t;
}

// 0 or less gives 30 and larger values are capped at an hour: 7200 yields 3600.
unsigned io_timeout_seconds(const DatabaseConfig& cfg) {
  if (cfg.io_timeout_sec <= 0) return 30;
  return static_cast<unsigned>(std::min<int64_t>(cfg.io_timeout_sec, 3600));
}

// 0 or less takes the fallback; values above a million are capped so the conversion to int cannot
// overflow.
int pool_limit(int64_t configured, int fallback) {
  if (configured <= 0) return fallback;
  return configured > 1'000'000 ? 1'000'000 : static_cast<int>(configured);
}

}  // namespace

Result<ConnParams> conn_params_from_config(const DatabaseConfig& cfg) {
  ConnParams p;
  p.host = or_default(cfg.host, "127.0.0.1");
  std::string port = or_default(cfg.port, "3306");
  auto n = util::parse_uint64(port);
  // Refuses text that is no number, 0, anything above 65535, and a leading '+' even when it
  // parses: "+80" fails, "80" passes.
  if (!n || *n == 0 || *n > 65535 || port.front() == '+') return fail("mysql: invalid port \"" + port + "\"");
  p.port = static_cast<unsigned>(*n);
  p.user = cfg.user;
  p.password = cfg.password;
  p.database = cfg.database;
  p.charset = or_default(cfg.charset, "utf8mb4");
  p.collation = or_default(cfg.collation, "utf8mb4_unicode_ci");
  p.read_timeout_seconds = p.write_timeout_seconds = io_timeout_seconds(cfg);
  // The filled parameters get one more check; its error is passed on unchanged.
  if (auto ok = db::check_conn_params(p); !ok) return std::unexpected(ok.error());
  return p;
}

Result<std::shared_ptr<Database>> OpenMySQL(const Config* cfg) {
  if (cfg == nullptr) return fail("config nil");
  auto params = conn_params_from_config(cfg->database);
  if (!params) return std::unexpected(params.error());
  auto pool = Pool::open(std::move(*params));
  if (!pool) return std::unexpected(pool.error());
  // Limits for the probe only; InitDB replaces them before the pool serves requests.
  pool->set_max_open_conns(5);
  pool->set_max_idle_conns(2);
  pool->set_conn_max_lifetime(std::chrono::seconds(60));
  // A failed ping closes the pool so its connections are not kept; a failed close is only logged
  // and the ping error is what the caller sees.
  if (auto ok = pool->ping(); !ok) {
    if (auto closed = pool->close(); !closed)
      util::logf("[db] close after a failed ping: %v", closed.error().message);
    return fail_wrap("mysql ping", ok.error());
  }
  return std::shared_ptr<Database>(std::make_shared<MySQLDatabase>(std::move(*pool)));
}

Result<std::shared_ptr<Database>> InitDB(const Config* cfg) {
  auto db = OpenMySQL(cfg);
  // Returning here leaves the published handle untouched.
  if (!db) return db;
  Pool& pool = (*db)->raw_pool();
  pool.set_max_open_conns(pool_limit(cfg->database.max_open_conns, 30));
  pool.set_max_idle_conns(pool_limit(cfg->database.max_idle_conns, 10));
  pool.set_conn_max_lifetime(std::chrono::seconds(300));
  pool.set_conn_max_idle_time(std::chrono::seconds(60));
  pool.set_max_wait(std::chrono::seconds(io_timeout_seconds(cfg->database)));
  std::shared_ptr<Database> old;
  {
    std::unique_lock lk(handle_mu);
    // The swap is under the exclusive lock, so a concurrent GetDB sees either the old or the new
    // handle, never a half-set one.
    old = std::exchange(handle, *db);
  }
  // Outside the lock: the lock never spans database work.
  if (old) {
    if (auto closed = old->Close(); !closed)
      util::logf("[db] close of the former handle: %v", closed.error().message);
  }
  const DatabaseConfig& d = cfg->database;
  // Logs the host and port the way they were filled in, defaults included.
  util::logf("[db] MySQL connected %s:%s/%s", or_default(d.host, "127.0.0.1"), or_default(d.port, "3306"),
             d.database);
  return db;
}

std::shared_ptr<Database> GetDB() {
  std::shared_lock lk(handle_mu);
  return handle;
}

Result<void> CloseDB() {
  std::shared_ptr<Database> old;
  {
    std::unique_lock lk(handle_mu);
    old = std::move(handle);
    handle.reset();
  }
  // With no handle there is nothing to close and the call succeeds.
  if (!old) return {};
  return old->Close();
}

bool database_awaited() {
  // Acquire pairs with the release store in set_database_awaited.
  return awaited.load(std::memory_order_acquire);
}

void set_database_awaited(bool a) {
  awaited.store(a, std::memory_order_release);
}

}  // namespace zb::core
