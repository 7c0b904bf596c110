/*
 * Gives each test its own database on the MySQL server named by the ZB_TEST_MYSQL_* variables.
 * DbServerFromEnv reads the server settings, and TestDatabase::Create uses them to open a
 * server-level pool and create a uniquely named database. The destructor drops that database
 * again. DbTest builds on TestDatabase: SetUp opens an OpenMySQL handle on the new database, and
 * TearDown closes that handle before the database is dropped. ScopedTimeZone saves the process's
 * TZ, switches it for one scope and then restores it.
 */
#include "support/db/test_db.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>

namespace zb::test {
namespace {

// Treats an empty value as unset, so a variable exported as "" still counts as missing.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string randomName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // Three parts keep names apart: the pid separates processes, the counter separates calls in one
  // process, and the random value guards against a reused pid. An example result is
  // zbt_1234_0_1a2b3c4d.
  return fmt::format("zbt_{}_{}_{:08x}", static_cast<long>(getpid()), counter.fetch_add(1), rd());
}

}  // namespace

Result<DbServer> DbServerFromEnv() {
  std::string missing;
  DbServer s;
  // Collects every missing name rather than stopping at the first. With PORT and PASSWORD unset,
  // the error lists "ZB_TEST_MYSQL_PORT, ZB_TEST_MYSQL_PASSWORD".
  auto take = [&](const char* name, std::string& out) {
    if (const char* v = env(name))
      out = v;
    else
      missing += std::string(missing.empty() ? "" : ", ") + name;
  };
  take("ZB_TEST_MYSQL_HOST", s.host);
  take("ZB_TEST_MYSQL_PORT", s.port);
  take("ZB_TEST_MYSQL_USER", s.user);
  // The password is read with getenv directly, so an empty password is accepted and only an unset
  // one counts as missing.
  if (const char* v = std::getenv("ZB_TEST_MYSQL_PASSWORD"))
    s.password = v;
  else
    missing += std::string(missing.empty() ? "" : ", ") + "ZB_TEST_MYSQL_PASSWORD";
  if (!missing.empty()) {
    return fail("test database server not configured: set " + missing +
                " (scripts/test starts a server; or scripts/db start DIR PORT and grant-all)");
  }
  return s;
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  auto srv = DbServerFromEnv();
  if (!srv) return std::unexpected(srv.error());
  core::DatabaseConfig cfg;
  cfg.host = srv->host;
  cfg.port = srv->port;
  cfg.user = srv->user;
  cfg.password = srv->password;
  auto params = core::conn_params_from_config(cfg);
  if (!params) return fail_wrap("test database", params.error());
  auto server = db::Pool::open(*params);
  if (!server) return fail_wrap("test database", server.error());
  // Caps the server pool at a single open connection.
  server->set_max_open_conns(1);
  std::string name = randomName();  // letters, digits and '_' only
  auto made =
      server->exec_text("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!made) return fail_wrap("test database: create " + name, made.error());
  // The database is set only after creation, so cfg points at the new database while the server
  // pool keeps no default database.
  cfg.database = name;
  return std::unique_ptr<TestDatabase>(new TestDatabase(std::move(name), std::move(cfg), std::move(*server)));
}

TestDatabase::TestDatabase(std::string name, core::DatabaseConfig cfg, db::Pool server)
    : name_(std::move(name)), config_(std::move(cfg)), server_(std::move(server)) {}

TestDatabase::~TestDatabase() {
  auto dropped = server_.exec_text("DROP DATABASE IF EXISTS `" + name_ + "`");
  // A destructor cannot return an error, so a failed drop is reported as a non-fatal test failure.
  if (!dropped) ADD_FAILURE() << "drop test database " << name_ << ": " << dropped.error().message;
}

core::Config TestDatabase::fullConfig() const {
  core::Config c;
  c.database = config_;
  return c;
}

Result<std::vector<std::string>> GaleraPortsFromEnv() {
  const char* v = std::getenv("ZB_TEST_GALERA_PORTS");
  if (v == nullptr || *v == '\0')
    return fail("ZB_TEST_GALERA_PORTS is not set: the cluster tests run under ZB_TEST_GALERA=1 scripts/test");
  std::vector<std::string> ports;
  std::istringstream in(v);
  // Splits the value on whitespace: "3306 3307" gives two ports. A value of only spaces yields an
  // empty list, not an error.
  for (std::string p; in >> p;) ports.push_back(p);
  return ports;
}

Result<db::Pool> OpenPool(const core::DatabaseConfig& cfg) {
  auto params = core::conn_params_from_config(cfg);
  if (!params) return std::unexpected(params.error());
  return db::Pool::open(std::move(*params));
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    old_ = old;
  }
  setenv("TZ", tz.c_str(), 1);
  // tzset makes the C library's local-time functions pick up the new TZ value.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_)
    setenv("TZ", old_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

void DbTest::SetUp() {
  auto created = TestDatabase::Create();
  // If this assert fails, SetUp returns early and db stays null, which is why TearDown checks it.
  ASSERT_TRUE(created) << created.error().message;
  testDb = std::move(*created);
  config = testDb->fullConfig();
  auto opened = core::OpenMySQL(&config);
  ASSERT_TRUE(opened) << opened.error().message;
  db = std::move(*opened);
}

void DbTest::TearDown() {
  // Closes the handle before the database it uses is dropped.
  if (db) {
    EXPECT_TRUE(db->Close());
  }
  db.reset();
  testDb.reset();
}

void DbTest::exec(std::string_view sql) {
  ASSERT_TRUE(db) << "no database";
  auto r = db->raw_pool().exec_text(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

}  // namespace zb::test
