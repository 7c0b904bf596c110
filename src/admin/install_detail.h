#pragma once
// Internals of the install API, exposed for its tests.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/database.h"
#include "http/router.h"
#include "util/error.h"
#include "util/json.h"

namespace zb::admin {

// The page with its four markers replaced; 404 "Install page not found" without the page file.
void serveInstallWizardHTML(http::Response& w, const http::Request& r);

// A bare reply: the object with its keys sorted at every level, status 200 unless given.
void writeFlatJSON(http::Response& w, const Json& object, int status = 200);
// False after answering 405 "method not allowed" in the error envelope.
bool allow_methods(const http::Request& r, http::Response& w,
                   std::initializer_list<std::string_view> methods);

// Runs install/database.sql (under the project root) on the handle, then stamps the migrations.
Result<void> importDatabaseSQL(db::Database* handle);

// "scheme://host[:port]/path/" of an http or https address, or "" when it is none.
std::string NormalizeInstallSiteURL(std::string_view text);
// The typed address, else the Origin, the Referer or the request's own host and scheme.
std::string ResolveInstallSiteURL(const http::Request& r, std::string_view text);

// Import and finish run one at a time under this lock; the two calls below need it held.
std::unique_lock<std::mutex> lock_install_steps();
// Whether the database holds an administrator (a user of group 1; when the users table is missing,
// a row of the legacy table) that this process did not create; an error when that cannot be told.
Result<bool> foreign_administrator_exists(db::Database& d);
void remember_created_administrator(int64_t user_id, const std::string& username);
// The process's database handle, opened from the configuration when there is none yet.
Result<std::shared_ptr<db::Database>> open_install_database();

// Whether this executable may restart itself: its path is known and is no CMake scratch build.
bool CanInstallSelfRestart();
// Schedules the restart once per process; whether a restart is scheduled.
bool ScheduleInstallSelfRestart();

}  // namespace zb::admin
