#pragma once
// The install wizard and its API. Every route is reachable only while the server is not installed
// (the install gate answers 404 to "/api/install..." afterwards); a handler that finds the server
// installed by the time it runs answers "already installed".
//
// Replies: check, database-options, check-config and import-database answer a bare JSON object
// with sorted keys (status 200 even on failure, except the refusals below); version, terms,
// languages and finish answer the JSON envelope. Handlers other than the page, check and version
// answer another method (HEAD included) with 405 "method not allowed".
//
// Safety: finish and import refuse with 403 "already installed" once the database holds an
// administrator that this process did not create, so that an exposed fresh server pointed at an
// installed database cannot be taken over; the two run one at a time. The administrator's
// password is never part of a reply or a log line, nor is the stored database password.
//
// Terms and finish return Result<void> and are registered through core::api_handler; their
// refusals and failures carry their status and text (fail_status), as the wizard answers them.
#include "http/router.h"
#include "util/error.h"

namespace zb::admin {

// GET /install: the wizard page while not installed; the restart page or 302 to "/" once installed.
void HandleInstallPage(http::Request& r, http::Response& w);
void HandleInstallCheck(http::Request& r, http::Response& w);
void HandleInstallVersion(http::Request& r, http::Response& w);
Result<void> HandleInstallTerms(http::Request& r, http::Response& w);
void HandleInstallI18n(http::Request& r, http::Response& w);
void HandleInstallLanguages(http::Request& r, http::Response& w);
void HandleInstallDatabaseOptions(http::Request& r, http::Response& w);
void HandleInstallCheckConfig(http::Request& r, http::Response& w);
void HandleInstallImportDatabase(http::Request& r, http::Response& w);
// Creates the administrator, writes the configuration and the install marker, stamps the
// migrations and schedules the restart.
Result<void> HandleInstallFinish(http::Request& r, http::Response& w);

}  // namespace zb::admin
