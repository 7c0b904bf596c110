// A server for the browser test of the install wizard: the real program in install mode, in a
// project directory whose installation files are the source tree's, with a fresh empty test
// database (ZB_TEST_MYSQL_* as for every database test) entered in its configuration.
// Usage: zb_browser_install_server SOURCE_DIR. It prints "listening PORT" once the program
// accepts connections and, when its standard input closes, stops the program (and the process
// that took its place after the install), then drops the database.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "support/db/test_db.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "install_server: " << message << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_install_server SOURCE_DIR");
  namespace fs = std::filesystem;
  fs::path source = fs::absolute(argv[1]).lexically_normal();

  auto testDb = test::TestDatabase::Create();
  if (!testDb) return die("database: " + testDb.error().message);
  test::TempDir dir;
  for (const char* part : {"language", "template", "static", "install"})
    fs::create_directory_symlink(source / part, dir.path() / part);
  uint16_t port = test::free_port();
  const core::DatabaseConfig& d = (*testDb)->config();
  Json cfg = Json::object();
  cfg["server"] = Json{{"host", "127.0.0.1"}, {"port", port}};
  cfg["database"] = Json{{"host", d.host},
                         {"port", d.port},
                         {"user", d.user},
                         {"password", d.password},
                         {"database", d.database}};
  dir.write("config.json", util::json_encode(cfg));

  {
    test::ServerProcess server(ZB_BINARY_PATH, {dir.str() + "/config.json"}, dir.str());
    if (!server.wait_for_log("listening on 127.0.0.1:" + std::to_string(port)))
      return die("the program did not start:\n" + server.log());
    std::cout << "listening " << port << std::endl;
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    std::cerr << server.log();
  }
  testDb->reset();
  return 0;
}
