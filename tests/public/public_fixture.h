#pragma once
// A project of the public-site tests: a temporary directory that is the project root and the
// working directory, with the source tree's templates, static files and language packs linked
// in, a configuration file, and the settings held in memory forgotten before and after.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/project_root.h"
#include "public/detail.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace zb::pub::testing {

class PublicProject : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* part : {"template", "static", "language"})
      std::filesystem::create_directory_symlink(std::filesystem::path(ZB_SOURCE_DIR) / part,
                                                dir.path() / part);
    cwd = std::make_unique<test::ScopedCwd>(dir.path());
    core::SetProjectRoot(dir.str());
    core::set_language_dir(dir.str() + "/language");
    ASSERT_TRUE(core::InitLocales().has_value());
    load_config("");
    detail::reset_caches();
  }
  void TearDown() override {
    detail::reset_caches();
    cwd.reset();
    core::SetProjectRoot("");
  }

  // Loads a configuration with the given extra top-level members (",\"app\":{...}").
  void load_config(const std::string& extra) {
    dir.write("config.json",
              R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"language":{"default":"en"})" + extra + "}");
    auto c = core::LoadConfig(dir.str() + "/config.json");
    ASSERT_TRUE(c.has_value()) << c.error().message;
  }

  std::string read(const std::string& relative) {
    auto t = util::read_file(dir.path() / relative);
    return t ? *t : "<missing>";
  }
  bool exists(const std::string& relative) { return std::filesystem::exists(dir.path() / relative); }

  test::TempDir dir;
  std::unique_ptr<test::ScopedCwd> cwd;
};

}  // namespace zb::pub::testing
