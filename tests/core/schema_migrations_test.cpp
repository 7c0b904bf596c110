// Schema migrations against the real MariaDB: which files count, the baseline stamp, applying
// with already-applied statements skipped by their error number, one run at a time.
#include "core/schema_migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "core/project_root.h"
#include "db/convert.h"
#include "support/db/test_db.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/format.h"

namespace zb::core {
namespace {

// Migration files live in the working directory; each test runs in a directory of its own with
// the database published as the process-wide handle.
class Migrations : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // If the database setup failed fatally, nothing below may run.
    if (HasFatalFailure()) return;
    // Migration files are looked up under the relative path "migrations/", so the test runs inside
    // its temporary directory.
    cwd = std::make_unique<test::ScopedCwd>(dir.path());
    SetProjectRoot(dir.str());
    set_language_dir(std::string(ZB_SOURCE_DIR) + "/language");
    ASSERT_TRUE(InitLocales().has_value());
    ASSERT_TRUE(InitDB(&config).has_value());
    // zb_sites is the table the migration files alter, named through __PREFIX__.
    exec("CREATE TABLE zb_sites (id INT PRIMARY KEY)");
    // Capture starts after setup, so only lines logged by the test itself are counted.
    log = std::make_unique<test::LogCapture>();
  }
  void TearDown() override {
    // Teardown undoes setup in reverse order: the capture first, then the database handle, the
    // root, and finally the working directory.
    log.reset();
    EXPECT_TRUE(CloseDB());
    SetProjectRoot("");
    cwd.reset();
    DbTest::TearDown();
  }
  void file(const std::string& name, const std::string& sql) { dir.write("migrations/" + name, sql); }
  std::vector<int64_t> recorded() {
    std::vector<int64_t> out;
    auto rows = db->GetAllPrepared("SELECT version FROM zb_schema_migrations ORDER BY version");
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows)
      for (const auto& r : *rows) out.push_back(db::toInt64(r["version"]));
    return out;
  }
  bool column_exists(const std::string& table, const std::string& column) {
    auto n = db->GetOnePrepared(
        "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND TABLE_NAME=? AND "
        "COLUMN_NAME=?",
        {testDb->name(), table, column});
    // The count is limited to the test database's schema. A failed query or a missing row reads as
    // false.
    return n && *n && db::toInt64(**n) == 1;
  }
  size_t logged(std::string_view text) {
    auto lines = log->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  test::TempDir dir;
  std::unique_ptr<test::ScopedCwd> cwd;
  std::unique_ptr<test::LogCapture> log;
};

TEST_F(Migrations, OnlyWellNamedRegularFilesCount) {
  // Only 0004_a and 0010 qualify. Rejected are: version 0, a version not of four digits, an
  // uppercase name, a missing dialect, a hyphen, a trailing .bak, and a directory. Of the two
  // version-4 files only 0004_a is listed.
  for (const char* n : {"0000_init.mysql.sql", "1_x.mysql.sql", "0002_X.mysql.sql", "0003_x.sql",
                        "0004_b.mysql.sql", "0004_a.mysql.sql", "0010_ten.mysql.sql", "0007_a-b.mysql.sql",
                        "0008_x.mysql.sql.bak", "10000_big.mysql.sql"})
    file(n, "SELECT 1");
  std::filesystem::create_directories(dir.path() / "migrations/0009_dir.mysql.sql");

  auto files = ListSchemaMigrations();
  ASSERT_TRUE(files.has_value()) << files.error().message;
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Version, 4);
  EXPECT_EQ((*files)[0].Name, "a");
  EXPECT_EQ((*files)[0].Filename, "0004_a.mysql.sql");
  EXPECT_EQ((*files)[0].Path, "migrations/0004_a.mysql.sql");
  EXPECT_EQ((*files)[1].Version, 10);

  auto status = GetSchemaMigrateStatus();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  // Without a bookkeeping table the current version is 0, and an empty applied list encodes as
  // null.
  EXPECT_EQ(
      util::json_encode(to_json(*status)),
      R"({"schema_current":0,"schema_target":10,"pending":[)"
      R"({"version":4,"name":"a","dialect":"mysql","filename":"0004_a.mysql.sql"},)"
      R"({"version":10,"name":"ten","dialect":"mysql","filename":"0010_ten.mysql.sql"}],"applied":null})");
}

TEST_F(Migrations, MissingDirectory) {
  auto files = ListSchemaMigrations();
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
  // With the table made by hand, its recorded version 3 is current even though no files exist.
  exec(
      "CREATE TABLE zb_schema_migrations (version INT UNSIGNED PRIMARY KEY, name VARCHAR(128) NOT NULL "
      "DEFAULT '', applied_at INT UNSIGNED NOT NULL DEFAULT 0)");
  exec("INSERT INTO zb_schema_migrations (version) VALUES (3)");
  auto status = GetSchemaMigrateStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(util::json_encode(to_json(*status)),
            R"({"schema_current":3,"schema_target":0,"pending":null,"applied":[3]})");
}

TEST_F(Migrations, BaselineOnceOnAnInstalledServer) {
  for (int v = 1; v <= 5; ++v)
    file(util::sprintf("%04d_step.mysql.sql", v),
         util::sprintf("ALTER TABLE __PREFIX__sites ADD c%d INT", v));
  // Not installed: the table is made, nothing is stamped.
  ASSERT_TRUE(EnsureSchemaMigrationsReady().has_value());
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(column_exists("zb_sites", "c1"));

  // Installed with nothing recorded: the installation predates the files, which are applied.
  ASSERT_TRUE(writeInstallLock().has_value());
  // With the lock present and nothing recorded, each file runs and is stamped, and one baseline
  // line is logged.
  ASSERT_TRUE(EnsureSchemaMigrationsReady().has_value());
  EXPECT_EQ(recorded(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  for (int v = 1; v <= 5; ++v) EXPECT_TRUE(column_exists("zb_sites", util::sprintf("c%d", v))) << v;
  EXPECT_EQ(logged("[schema] baseline stamped to 5 (5 files)"), 1u);

  // Bookkeeping present: a later file stays pending.
  file("0006_later.mysql.sql", "SELECT 1");
  // Once bookkeeping exists, no baseline is taken, so the new file stays pending.
  ASSERT_TRUE(EnsureSchemaMigrationsReady().has_value());
  EXPECT_EQ(recorded().size(), 5u);
  auto status = GetSchemaMigrateStatus();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->Pending.size(), 1u);
  EXPECT_EQ(status->Pending[0].Version, 6);
  EXPECT_EQ(status->Current, 5);
}

// A baseline whose change is already there (the base schema was newer than its bookkeeping)
// skips it; a file that fails stops the baseline, and the files from it on stay pending.
TEST_F(Migrations, BaselineSkipsWhatIsThereAndStopsAtAFailure) {
  // The column is already there, so 0001 skips its duplicate statement and is stamped. 0002 fails,
  // and nothing after it runs.
  exec("ALTER TABLE zb_sites ADD done INT");
  file("0001_done.mysql.sql", "ALTER TABLE __PREFIX__sites ADD done INT");
  file("0002_broken.mysql.sql", "ALTER TABLE zb_nothing ADD x INT");
  file("0003_after.mysql.sql", "ALTER TABLE __PREFIX__sites ADD after_broken INT");
  ASSERT_TRUE(writeInstallLock().has_value());
  auto r = EnsureSchemaMigrationsReady();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("0002"), std::string::npos) << r.error().message;
  EXPECT_EQ(recorded(), std::vector<int64_t>{1});
  EXPECT_FALSE(column_exists("zb_sites", "after_broken"));
  auto status = GetSchemaMigrateStatus();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->Pending.size(), 2u);
  EXPECT_EQ(status->Pending[0].Version, 2);
}

TEST_F(Migrations, StampAllOnAGivenHandleAndConflictsCountAsSuccess) {
  file("0001_a.mysql.sql", "SELECT 1");
  file("0002_b.mysql.sql", "SELECT 1");
  // A null handle is refused with this message.
  EXPECT_EQ(StampAllSchemaMigrationsDB(nullptr).error().message, "No database connection");
  ASSERT_TRUE(StampAllSchemaMigrationsDB(db.get()).has_value());
  // Stamping again succeeds: versions already recorded are not an error.
  ASSERT_TRUE(StampAllSchemaMigrationsDB(db.get()).has_value());
  EXPECT_EQ(recorded(), (std::vector<int64_t>{1, 2}));
  auto name = db->GetOnePrepared("SELECT name FROM zb_schema_migrations WHERE version=2");
  // The recorded name comes from the file name.
  EXPECT_EQ(db::toStr(**name), "b");
}

TEST_F(Migrations, AppliesPendingAndSkipsWhatIsAlreadyThere) {
  // Comment lines, blank statements and the trailing empty ';' are dropped before running.
  file("0001_add_x.mysql.sql", "-- adds a column\nALTER TABLE __PREFIX__sites ADD COLUMN x INT;\n");
  file("0002_more.mysql.sql",
       "ALTER TABLE zb_sites ADD COLUMN y INT;\n  -- indented comment\nCREATE INDEX idx_y ON zb_sites (y);\n"
       "ALTER TABLE zb_sites DROP COLUMN gone_already;\n\n;\n");
  // Run once by hand: the column is there before the file runs.
  exec("ALTER TABLE zb_sites ADD COLUMN x INT");

  auto run = ApplyPendingSchemaMigrations();
  ASSERT_FALSE(run.error) << run.error->message;
  EXPECT_EQ(run.applied, (std::vector<int>{1, 2}));
  EXPECT_EQ(recorded(), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(column_exists("zb_sites", "y"));
  EXPECT_EQ(logged("[schema] skip already-applied stmt: Duplicate column name 'x'"), 1u);
  // MariaDB words this one "check that it exists": recognised by its number, not its text.
  EXPECT_EQ(logged("[schema] skip already-applied stmt: Can't DROP"), 1u);
  EXPECT_EQ(logged("[schema] applied 0001_add_x"), 1u);
  EXPECT_EQ(logged("[schema] applied 0002_more"), 1u);

  auto again = ApplyPendingSchemaMigrations();
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(again.applied.empty());
}

TEST_F(Migrations, AFileThatFailsHalfWayRunsAgainFromTheTop) {
  file("0001_ok.mysql.sql", "CREATE TABLE zb_one (id INT PRIMARY KEY)");
  file("0002_half.mysql.sql", "CREATE TABLE zb_two (id INT PRIMARY KEY);\nALTER TABLE zb_missing ADD y INT");
  file("0003_after.mysql.sql", "CREATE TABLE zb_three (id INT PRIMARY KEY)");

  auto run = ApplyPendingSchemaMigrations();
  // 0001 is applied and stamped. 0002 fails on its second statement after zb_two was created, so
  // it is not stamped and 0003 never runs.
  EXPECT_EQ(run.applied, (std::vector<int>{1}));
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->message.starts_with("Migration 0002 (half) failed: ")) << run.error->message;
  // The server's error number is carried on the error.
  EXPECT_EQ(run.error->code, 1146);
  EXPECT_EQ(recorded(), (std::vector<int64_t>{1}));

  file("0002_half.mysql.sql", "CREATE TABLE zb_two (id INT PRIMARY KEY);\nALTER TABLE zb_one ADD y INT");
  // The retry runs 0002 from its first statement. CREATE TABLE zb_two is skipped as already there.
  auto retry = ApplyPendingSchemaMigrations();
  ASSERT_FALSE(retry.error) << retry.error->message;
  EXPECT_EQ(retry.applied, (std::vector<int>{2, 3}));
  EXPECT_EQ(logged("[schema] skip already-applied stmt: Table 'zb_two' already exists"), 1u);
}

TEST_F(Migrations, ASemicolonInsideAQuotedValueSplitsTheStatement) {
  // The statement is split at the ';' inside the quoted default, so the pieces fail and nothing is
  // recorded.
  file("0001_quoted.mysql.sql", "CREATE TABLE zb_q (v VARCHAR(8) DEFAULT 'a;b')");
  auto run = ApplyPendingSchemaMigrations();
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->message.starts_with("Migration 0001 (quoted) failed: ")) << run.error->message;
  EXPECT_TRUE(recorded().empty());
}

TEST_F(Migrations, DanglingLinkIsNoFile) {
  file("0001_ok.mysql.sql", "SELECT 1");
  // The link points nowhere, so it is not counted as a migration file.
  std::filesystem::create_symlink("nowhere", dir.path() / "migrations/0002_dangling.mysql.sql");
  auto files = ListSchemaMigrations();
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 1u);
}

TEST_F(Migrations, RunsNeverOverlap) {
  for (int v = 1; v <= 6; ++v)
    file(util::sprintf("%04d_t%d.mysql.sql", v, v), util::sprintf("CREATE TABLE zb_t%d (id INT)", v));
  std::vector<int> a, b;
  // Two runs start together over the same six files.
  std::thread t1([&] { a = ApplyPendingSchemaMigrations().applied; });
  std::thread t2([&] { b = ApplyPendingSchemaMigrations().applied; });
  t1.join();
  t2.join();
  // One run applies everything, the other finds nothing pending; no statement ran twice.
  EXPECT_EQ(a.size() + b.size(), 6u);
  EXPECT_TRUE(a.empty() || b.empty());
  EXPECT_EQ(logged("skip already-applied"), 0u);
}

TEST_F(Migrations, WithoutDatabase) {
  EXPECT_TRUE(CloseDB());
  // Without a database, EnsureSchemaMigrationsReady succeeds and does nothing, while the other
  // calls report the missing connection.
  EXPECT_TRUE(EnsureSchemaMigrationsReady().has_value());
  EXPECT_EQ(GetSchemaMigrateStatus().error().message, "No database connection");
  EXPECT_EQ(StampSchemaMigrations({}).error().message, "No database connection");
  EXPECT_EQ(ApplyPendingSchemaMigrations().error->message, "No database connection");
}

}  // namespace
}  // namespace zb::core
