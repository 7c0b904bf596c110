#include "routes.h"

#include "accounts/routes.h"
#include "admin/routes.h"
#include "core/web/static_files.h"
#include "pipeline/routes.h"
#include "public/routes.h"
#include "reports/routes.h"
#include "sites/routes.h"

namespace zb {

void RegisterRoutes(http::Router& r) {
  // Foundation
  r.handle("GET /language/", core::ServeLanguagePackAsset, {.run_on_io_thread = true});
  // Accounts and access
  accounts::RegisterAccountsRoutes(r);
  // Sites and reports
  sites::RegisterSitesRoutes(r);
  reports::RegisterReportsRoutes(r);
  // Event pipeline
  pipeline::RegisterPipelineRoutes(r);
  // Public site and branding
  pub::RegisterPublicRoutes(r);
  // Administration: install wizard
  admin::RegisterAdminRoutes(r);
}

}  // namespace zb
