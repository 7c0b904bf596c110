// The import of the installation's base schema.
#include <cerrno>

#include "admin/install_detail.h"
#include "core/project_root.h"
#include "core/schema_migrations.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

// SET statements and "/*" pieces of the script are not run.
bool skipped_statement(const std::string& stmt) {
  std::string head = util::to_upper(stmt.substr(0, 4));
  return head.starts_with("SET ") || head.starts_with("/*");
}

}  // namespace

Result<void> importDatabaseSQL(db::Database* handle) {
  auto text = util::read_file(core::under_project_root("install/database.sql"));
  if (!text) return std::unexpected(text.error());
  if (handle == nullptr) return fail("invalid argument", EINVAL);
  for (const auto& stmt : core::split_sql_statements(*text)) {
    if (skipped_statement(stmt)) continue;
    auto r = handle->raw_pool().exec_text(stmt);
    // A table that is already there: the import may be repeated on a partly built schema.
    if (!r && !core::is_already_exists_error(r.error())) return std::unexpected(r.error());
  }
  if (auto r = core::StampAllSchemaMigrationsDB(handle); !r)
    util::logf("[install] stamp schema after import: %v", r.error().message);
  return {};
}

}  // namespace zb::admin
