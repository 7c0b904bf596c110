#pragma once
// The process-wide database handle and how it is opened from the configuration's database block.
#include <memory>

#include "core/config.h"
#include "db/database.h"
#include "db/pool.h"
#include "util/error.h"

namespace zb::core {

// Connection parameters of the database block: user, password and database name as they stand;
// host, port, charset and collation trimmed, "127.0.0.1", "3306", "utf8mb4" and
// "utf8mb4_unicode_ci" when blank; read and write time-outs of io_timeout_sec (30 s when 0 or
// less, at most an hour). A bad port, charset or collation is an error.
Result<db::ConnParams> conn_params_from_config(const DatabaseConfig& cfg);

// A checked handle on the configured database: a probe pool (5 open, 2 idle, 60 s lifetime) that
// answered a ping. Fails with "config nil" without configuration, with the parameter error for
// bad parameters and with "mysql ping: <cause>" when the server cannot be used.
Result<std::shared_ptr<db::Database>> OpenMySQL(const Config* cfg);

// Opens the database, sets the pool for serving (database.max_open_conns or 30, max_idle_conns
// or 10, 300 s lifetime, 60 s idle time, a borrower waits at most the I/O time-out for a free
// connection) and publishes it as the process-wide handle, closing the one it replaces. On
// failure the current handle stays in service.
Result<std::shared_ptr<db::Database>> InitDB(const Config* cfg);
// The process-wide handle; null until the first successful InitDB (and in install mode).
std::shared_ptr<db::Database> GetDB();
// Closes and clears the process-wide handle; nothing to do without one.
Result<void> CloseDB();

// Set while an installed server that started without its database waits for it: start-up tries
// again in the background, and the handler chain answers 503 until the database is open and the
// installed steps have run.
bool database_awaited();
void set_database_awaited(bool awaited);

}  // namespace zb::core
