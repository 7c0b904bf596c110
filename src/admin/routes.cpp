#include "admin/routes.h"

#include "admin/install.h"

namespace zb::admin {

void RegisterAdminRoutes(http::Router& r) {
  // Install wizard. The routes without a method answer other methods with 405 themselves.
  r.handle("GET /install", HandleInstallPage);
  r.handle("GET /api/install/check", HandleInstallCheck);
  r.handle("GET /api/install/version", HandleInstallVersion);
  r.handle("/api/install/terms", HandleInstallTerms);
  r.handle("/api/install/i18n", HandleInstallI18n);
  r.handle("/api/install/languages", HandleInstallLanguages);
  r.handle("/api/install/database-options", HandleInstallDatabaseOptions);
  r.handle("/api/install/check-config", HandleInstallCheckConfig);
  r.handle("/api/install/import-database", HandleInstallImportDatabase);
  r.handle("/api/install", HandleInstallFinish);
  r.handle("/api/install/finish", HandleInstallFinish);
}

}  // namespace zb::admin
