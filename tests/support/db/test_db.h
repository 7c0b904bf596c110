#pragma once
// A fresh database for each test on the test server named by ZB_TEST_MYSQL_HOST, _PORT, _USER and
// _PASSWORD (scripts/test and scripts/db start one). The account must be allowed to create and
// drop databases. A missing variable or an unreachable server is a test failure, never a skip.
//
//   class SitesTest : public zb::test::DbTest {};
//   TEST_F(SitesTest, Creates) {
//     exec("CREATE TABLE zb_sites (id BIGINT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(64))");
//     auto id = db->InsertPrepared("INSERT INTO zb_sites (name) VALUES (?)", {"a"});
//     ...
//   }
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/db_handle.h"
#include "db/pool.h"
#include "util/error.h"

namespace zb::test {

struct DbServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

// The test server from the environment; the error names what is missing.
Result<DbServer> DbServerFromEnv();

// The SQL ports of every node of the Galera test cluster (ZB_TEST_GALERA_PORTS, set by
// ZB_TEST_GALERA=1 scripts/test); an error when it is not set. The first is ZB_TEST_MYSQL_PORT.
Result<std::vector<std::string>> GaleraPortsFromEnv();

// A database with a random name (zbt_<pid>_<n>_<hex>) that is dropped on destruction.
class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> Create();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Points at this database (charset and collation left blank: the defaults).
  const core::DatabaseConfig& config() const { return config_; }
  // A whole configuration whose database block is config().
  core::Config fullConfig() const;
  // The test account on the server, without a default database (for KILL, SHOW PROCESSLIST...).
  db::Pool& server() { return server_; }

 private:
  TestDatabase(std::string name, core::DatabaseConfig cfg, db::Pool server);
  std::string name_;
  core::DatabaseConfig config_;
  db::Pool server_;
};

// A pool of its own on a configured database, with the pool's defaults.
Result<db::Pool> OpenPool(const core::DatabaseConfig& cfg);

// Switches the process's local time zone (a TZ value such as "<+0530>-5:30") for one scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Fixture: a fresh database per test and a handle on it from OpenMySQL (the handle is not
// published as the process-wide one).
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs one statement of the test's own SQL over the text protocol; a failure fails the test.
  void exec(std::string_view sql);

  std::unique_ptr<TestDatabase> testDb;
  core::Config config;
  std::shared_ptr<db::Database> db;
};

}  // namespace zb::test
