// The two JSON endpoints of schema migrations: the status and the run of pending migrations.
#include "admin/handlers.h"
#include "core/i18n.h"
#include "core/schema_migrations.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "util/log.h"

namespace zb::admin {

namespace {

// The applied migration numbers as a JSON array; {3, 4} gives [3,4].
Json applied_json(const std::vector<int>& applied) {
  Json list = Json::array();
  for (int v : applied) list.push_back(v);
  return list;
}

}  // namespace

void HandleAdminSchemaStatus(http::Request& r, http::Response& w) {
  // Returns without further output when requireAdminJSON refuses.
  if (!core::requireAdminJSON(w, r)) return;
  auto status = core::GetSchemaMigrateStatus();
  if (!status) return core::WriteError(w, 500, 500, status.error().message);
  core::WriteSuccess(w, Json::object({{"schema", core::to_json(*status)}}));
}

void HandleAdminSchemaMigrate(http::Request& r, http::Response& w) {
  if (!core::requireAdminJSON(w, r)) return;
  // A run can stop part-way, so the error reply still lists the migrations that were applied.
  core::SchemaMigrateRun run = core::ApplyPendingSchemaMigrations();
  if (run.error) {
    util::logf("[schema] migrate: %v", run.error->message);
    return core::WriteErrorData(w, 500, 500, run.error->message,
                                Json::object({{"applied", applied_json(run.applied)}}));
  }
  // The status is read again after the run, so the reply shows the schema as it is now.
  auto status = core::GetSchemaMigrateStatus();
  if (!status)
    return core::WriteErrorData(w, 500, 500, status.error().message,
                                Json::object({{"applied", applied_json(run.applied)}}));
  // An empty applied list means the schema was already current, which selects the "latest" message
  // instead of the "done" message.
  std::string message = core::T(run.applied.empty() ? "admin_schema_latest_msg" : "admin_schema_done");
  core::WriteSuccess(
      w, Json::object({{"applied", applied_json(run.applied)}, {"schema", core::to_json(*status)}}), message);
}

}  // namespace zb::admin
