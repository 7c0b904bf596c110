#pragma once
// An installed project for the browser tests' own servers: a temporary project root whose
// template, static and language folders link to the source tree's, with the install marker and
// a configuration file of the given text; a fresh test database (ZB_TEST_MYSQL_*) with the base
// schema imported as the install wizard imports it; and the process-wide pieces loaded from
// them (project root, language packs, templates, configuration, database handle). Going out of
// scope closes the handle, drops the database and removes the root. Header only (zb_test_db).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "support/db/schema_db.h"
#include "util/fs.h"
#include "util/log.h"

namespace zb::test {

class InstalledProject {
 public:
  // name becomes part of the root's directory name ("zb-<name>-<pid>").
  static Result<std::unique_ptr<InstalledProject>> Create(const std::string& source, std::string_view name,
                                                          std::string_view config_text) {
    std::unique_ptr<InstalledProject> p(new InstalledProject);
    p->root_ =
        std::filesystem::temp_directory_path() / ("zb-" + std::string(name) + "-" + std::to_string(getpid()));
    std::error_code ec;
    std::filesystem::create_directories(p->root_ / "cache", ec);
    if (ec) return fail("project root: " + ec.message());
    const std::string config_path = (p->root_ / "config.json").string();
    if (auto w = util::write_file(config_path, config_text); !w) return fail_wrap("write config", w.error());
    auto db = TestDatabase::Create();
    if (!db) return fail_wrap("database", db.error());
    p->db_ = std::move(*db);
    if (auto s = import_schema(source, p->db_->config()); !s) return fail_wrap("schema", s.error());
    for (const char* part : {"template", "static", "language"}) {
      std::filesystem::create_directory_symlink(std::filesystem::path(source) / part, p->root_ / part, ec);
      if (ec) return fail(std::string("link ") + part + ": " + ec.message());
    }
    if (auto w = util::write_file(p->root_ / "cache/install.lock", "installed\n"); !w)
      return fail_wrap("install marker", w.error());
    core::SetProjectRoot(p->root_.string());
    core::set_language_dir((p->root_ / "language").string());
    if (auto c = core::LoadConfig(config_path); !c) return fail_wrap("load config", c.error());
    if (auto r = core::InitLocales(); !r) return fail_wrap("i18n", r.error());
    if (auto r = core::ReloadTemplates(); !r) return fail_wrap("templates", r.error());
    core::Config dbcfg = p->db_->fullConfig();
    auto handle = core::InitDB(&dbcfg);
    if (!handle) return fail_wrap("database", handle.error());
    p->handle_ = std::move(*handle);
    return p;
  }

  ~InstalledProject() {
    handle_.reset();
    if (auto c = core::CloseDB(); !c) util::logf("installed project: close: %v", c.error().message);
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  InstalledProject(const InstalledProject&) = delete;
  InstalledProject& operator=(const InstalledProject&) = delete;

  const std::filesystem::path& root() const { return root_; }
  db::Database& db() { return *handle_; }

 private:
  InstalledProject() = default;

  static Result<void> import_schema(const std::string& source, const core::DatabaseConfig& cfg) {
    auto text = util::read_file(source + "/install/database.sql");
    if (!text) return std::unexpected(text.error());
    auto pool = OpenPool(cfg);
    if (!pool) return std::unexpected(pool.error());
    for (const auto& stmt : schemaStatements(*text))
      if (auto r = pool->exec_text(stmt); !r) return fail_wrap(stmt.substr(0, 40), r.error());
    return {};
  }

  std::filesystem::path root_;
  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<db::Database> handle_;
};

}  // namespace zb::test
