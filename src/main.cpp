// The program: start-up with every feature plugged in.
#include <malloc.h>

#include <cstdlib>

#include "accounts/captcha_painter.h"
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

// glibc's allocator gives a thread that meets another in an arena an arena of its own, up to 8
// per core, and each arena keeps the peak of what its threads took. The program runs some 50
// threads (I/O, request handlers, store threads), so a burst of collection left some 50 heaps at
// their high-water mark. Small blocks are served from each thread's own cache without a lock, so
// a few shared arenas cost little contention and let a block one thread freed serve another.
// MALLOC_ARENA_MAX in the environment still decides when it is set.
constexpr int kMallocArenas = 4;

void limit_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMallocArenas);
}

// The collection store; started already when the database did not answer at start.
void start_collection() {
  if (auto started = zb::pipeline::start_collect_store(zb::pipeline::collect_store_options()); !started)
    zb::util::logf("[collect] %v; /collect answers 503", started.error().message);
}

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
  start_collection();
  zb::pipeline::StartAggregator([] {
    if (const auto store = zb::pipeline::collect_store())
      store->pool().trim_when_quiet();
    else
      ::malloc_trim(0);
  });
}

// Installed server whose database does not answer at start: the collection store at once, so
// that /collect takes the batches of the sites the last run knew into the journal meanwhile.
void awaitedSteps() {
  start_collection();
}

// After serving ended: the worker ended (a pass under way gives up its statement at once, and
// leaves the database to the store), then every accepted batch stored that can be in the stop's
// grace, and the captcha painter's threads ended.
void shutdown_steps() {
  zb::pipeline::stop_aggregator();
  zb::pipeline::stop_collect_store();
  zb::accounts::StopCaptchaPainter();
}

}  // namespace

int main(int argc, char** argv) {
  limit_malloc_arenas();
  return zb::core::run_server(argc, argv,
                              {.settings_steps = zb::pub::LoadPublicSettings,
                               .boot_checks = zb::admin::ipgeo::boot_ipgeo_check,
                               .installed_steps = installedSteps,
                               .awaited_steps = awaitedSteps,
                               .register_routes = zb::RegisterRoutes,
                               .stop_begins = zb::pipeline::collect_stop_begins,
                               .shutdown_steps = shutdown_steps});
}
