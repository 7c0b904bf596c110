// The program: start-up with every feature plugged in.
#include "accounts/seed.h"
#include "admin/ipgeo/ipgeo.h"
#include "core/db_handle.h"
#include "core/schema_migrations.h"
#include "core/web/startup.h"
#include "pipeline/event_table_startup.h"
#include "pipeline/intake/store_pool.h"
#include "pipeline/rollup/aggregator.h"
#include "pipeline/sessions.h"
#include "public/routes.h"
#include "routes.h"
#include "util/log.h"

namespace {

// Installed server, database open: the groups and the administrator account, schema
// bookkeeping, the schema patches of the event pipeline, then the collection store pool and the
// aggregation worker.
void installedSteps() {
  zb::accounts::EnsureDefaultAdmin();
  if (auto r = zb::core::EnsureSchemaMigrationsReady(); !r)
    zb::util::logf("warn: schema migrate ready: %v", r.error().message);
  auto db = zb::core::GetDB();
  zb::pipeline::EnsureSessionIPColumns(db.get());
  if (auto r = zb::pipeline::MigrateAllEventShardTables(db.get()); !r)
    zb::util::logf("warn: event shard migrate: %v", r.error().message);
  if (auto started = zb::pipeline::start_collect_store(zb::pipeline::collect_store_options()); !started)
    zb::util::logf("[collect] %v; /collect answers 503", started.error().message);
  zb::pipeline::StartAggregator();
}

// After serving ended: every accepted batch stored, then the worker ended.
void shutdown_steps() {
  zb::pipeline::stop_collect_store();
  zb::pipeline::stop_aggregator();
}

}  // namespace

int main(int argc, char** argv) {
  return zb::core::run_server(argc, argv,
                              {.settings_steps = zb::pub::LoadPublicSettings,
                               .boot_checks = zb::admin::ipgeo::boot_ipgeo_check,
                               .installed_steps = installedSteps,
                               .register_routes = zb::RegisterRoutes,
                               .shutdown_steps = shutdown_steps});
}
