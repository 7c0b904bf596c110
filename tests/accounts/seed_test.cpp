// Start-up seeding of the groups and the administrator account.
#include "accounts/seed.h"

#include <gtest/gtest.h>

#include "accounts/password.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "support/db/schema_db.h"
#include "support/temp_dir.h"

namespace zb::accounts {
namespace {

// Each test writes its own config.json into a temporary directory, loads it and opens the database
// through start(). TearDown closes that handle before the base class tears down.
class Seeding : public test::SchemaDbTest {
 protected:
  void TearDown() override {
    // A failed close is reported as a test failure, but the base teardown still runs.
    if (auto c = core::CloseDB(); !c) ADD_FAILURE() << c.error().message;
    SchemaDbTest::TearDown();
  }
  // admin_block is pasted in as raw JSON, and the quota object only when given. For example,
  // start("{}") yields {"ipgeo":{...},"admin":{}}.
  void start(const std::string& admin_block, const std::string& quota = "") {
    dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"admin":)" + admin_block +
                                 (quota.empty() ? "" : ",\"quota\":" + quota) + "}");
    ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
    // InitDB runs only after the configuration has loaded, and it is handed config.
    ASSERT_TRUE(core::InitDB(&config).has_value());
  }
  // Flattens zb_groups in gid order into one string, with fields joined by commas and each row
  // closed by a semicolon, so a whole table compares in one expectation.
  std::string groups() {
    std::string out;
    auto rows = db->GetAllPrepared(
        "SELECT gid, group_type, group_name, default_max_sites, default_max_events_month, status FROM "
        "zb_groups "
        "ORDER BY gid");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows)
      for (const char* c :
           {"gid", "group_type", "group_name", "default_max_sites", "default_max_events_month", "status"})
        out += db::toStr(r[c]) + (std::string_view(c) == "status" ? ";" : ",");
    return out;
  }
  test::TempDir dir;
};

TEST_F(Seeding, AnEmptyDatabaseGetsGroupsAndTheAdministrator) {
  // The name carries spaces that seeding trims: the row is found as boss, and its address becomes
  // boss@localhost.
  start(R"({"username":" boss ","initial_password":"first-secret"})", R"({"default_max_sites":0})");
  EnsureDefaultAdmin();
  EXPECT_EQ(
      groups(),
      "0,0,Guest,0,0,1;1,1,Administrator,50,5000000,1;4,0,Member,3,100000,1;8,0,ProMember,20,1000000,1;");
  auto admin =
      row("SELECT email, password, gid, status, max_sites, max_events_month, plan_id, created_at, updated_at "
          "FROM "
          "zb_users WHERE username='boss'");
  EXPECT_EQ(db::toStr(admin["email"]), "boss@localhost");
  EXPECT_TRUE(db::toStr(admin["password"]).starts_with("$2b$10$"));
  EXPECT_TRUE(check_password(db::toStr(admin["password"]), "first-secret"));
  EXPECT_EQ(db::toInt(admin["gid"]), 1);
  EXPECT_EQ(db::toInt(admin["status"]), 1);
  // The configuration's defaults (3 sites when none is given, as loading fills it in) hold.
  EXPECT_EQ(db::toInt(admin["max_sites"]), 3);
  EXPECT_EQ(db::toInt(admin["max_events_month"]), 100000);
  EXPECT_EQ(db::toInt(admin["plan_id"]), 0);
  EXPECT_GT(db::toInt(admin["created_at"]), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users"), 1);

  // Seeding again changes nothing.
  exec("UPDATE zb_groups SET group_name='Members', updated_at=5 WHERE gid=4");
  exec("DELETE FROM zb_groups WHERE gid=8");
  std::string hash = db::toStr(admin["password"]);
  EnsureDefaultAdmin();
  EXPECT_EQ(
      groups(),
      "0,0,Guest,0,0,1;1,1,Administrator,50,5000000,1;4,0,Members,3,100000,1;8,0,ProMember,20,1000000,1;");
  // The administrator's hash and the single user row stay as they were.
  EXPECT_EQ(db::toStr(row("SELECT password FROM zb_users WHERE username='boss'")["password"]), hash);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users"), 1);
}

// When an account already has the administrator's name, seeding only raises its group to 1 and
// updates updated_at. Password, status, quota and address are kept, and initial_password goes
// unused.
TEST_F(Seeding, AnExistingAccountOfTheNameBecomesAdministrator) {
  // No username is given, so the account looked for is the one named admin.
  start(R"({"initial_password":"ignored"})");
  exec(
      "INSERT INTO zb_users (username, email, password, gid, status, max_sites, updated_at) "
      "VALUES ('admin', 'a@x.test', 'kept-value', 4, 0, 9, 1)");
  EnsureDefaultAdmin();
  auto r =
      row("SELECT email, password, gid, status, max_sites, updated_at FROM zb_users WHERE username='admin'");
  EXPECT_EQ(db::toInt(r["gid"]), 1);
  EXPECT_GT(db::toInt(r["updated_at"]), 1);
  EXPECT_EQ(db::toStr(r["password"]), "kept-value");
  EXPECT_EQ(db::toInt(r["status"]), 0);
  EXPECT_EQ(db::toInt(r["max_sites"]), 9);
  EXPECT_EQ(db::toStr(r["email"]), "a@x.test");

  // A NULL group reads as members and is raised too; an administrator row is left alone.
  exec("UPDATE zb_users SET gid=NULL, updated_at=1 WHERE username='admin'");
  EnsureDefaultAdmin();
  EXPECT_EQ(scalar("SELECT gid FROM zb_users WHERE username='admin'"), 1);
  exec("UPDATE zb_users SET updated_at=1 WHERE username='admin'");
  // With gid already 1, a further run leaves updated_at at 1, so no write happens.
  EnsureDefaultAdmin();
  EXPECT_EQ(scalar("SELECT updated_at FROM zb_users WHERE username='admin'"), 1);
}

// Neither a missing nor a blank initial password creates the administrator, while the four groups
// are still seeded.
TEST_F(Seeding, NoAccountWithoutAnInitialPassword) {
  for (const char* block : {R"({})", R"({"initial_password":"   "})"}) {
    start(block);
    EnsureDefaultAdmin();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users"), 0) << block;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_groups"), 4) << block;
    // Closing inside the loop lets the next start() open the database again; TearDown closes the
    // last one.
    if (auto c = core::CloseDB(); !c) ADD_FAILURE() << c.error().message;
  }
  // A password bcrypt cannot take whole creates nothing either.
  start(R"({"initial_password":")" + std::string(73, 'p') + "\"}");
  EnsureDefaultAdmin();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users"), 0);
}

TEST_F(Seeding, WithoutADatabaseNothingHappens) {
  // start() is never called, so there is no database handle and seeding writes nothing.
  EnsureDefaultAdmin();  // no handle published
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_groups"), 0);
}

}  // namespace
}  // namespace zb::accounts
