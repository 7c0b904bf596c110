// The real program under hostile clients: links out of every served folder, the server's own
// replies, bodies sent to file routes, and the configured connection cap.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/db/schema_db.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An installed server (so that the install gate lets every route through) on a fresh database.
class HostileClient : public SchemaDbTest {
 protected:
  // Runs the base fixture's SetUp first and stops if it failed fatally, so no server is started
  // against a database that was never prepared.
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    port = free_port();
    dir.write("language/en/common.json", R"({"lang.pack.label":"English"})");
    dir.write("language/en/en.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    dir.write("static/css/app.css", "body{}");
    dir.write("template/default/assets/app.js", "1");
    dir.write("template/default/public/index.html", "<p>{{.Title}}</p>");
    // The lock file marks the project as installed, which lets the install gate pass every route
    // through to the file handlers under test.
    dir.write("cache/install.lock", "x");
    const auto& d = testDb->config();
    // Kept so each test can check that no reply body contains the database password, which would
    // show the configuration file was served.
    secret = d.password;
    // max_connections is 4 so that ConfiguredConnectionCapHolds can fill the cap with exactly four
    // kept-alive connections.
    dir.write("config.json", R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                                 R"(,"max_connections":4},"database":{"host":")" + d.host + R"(","port":")" +
                                 d.port + R"(","user":")" + d.user + R"(","password":")" + d.password +
                                 R"(","database":")" + d.database + R"("}})");
    // A link to the configuration file in each served folder.
    for (const char* link : {"static/config.json", "static/css/leak.css", "template/default/assets/leak.js",
                             "language/en/leak.svg"})
      fs::create_symlink(dir.path() / "config.json", dir.path() / link);
    // A linked directory, not a file: /static/pack/en.svg reaches a real language icon only by
    // leaving the static folder through the link.
    fs::create_symlink(dir.path() / "language/en", dir.path() / "static/pack");
    server = std::make_unique<ServerProcess>(ZB_BINARY_PATH,
                                             std::vector<std::string>{dir.str() + "/config.json"}, dir.str());
    // Later tests need the listener up; on a timeout the server's log goes into the failure
    // message.
    ASSERT_TRUE(server->wait_for_log("listening on 127.0.0.1:" + std::to_string(port))) << server->log();
  }

  TempDir dir;
  uint16_t port = 0;
  std::string secret;
  std::unique_ptr<ServerProcess> server;
};

// Each link target is reachable on disk, so a 404 means the server refused the link itself.
TEST_F(HostileClient, LinksOutOfServedFoldersAnswer404) {
  for (const char* target : {"/static/config.json", "/static/css/leak.css", "/assets/leak.js",
                             "/language/en/leak.svg", "/static/pack/en.svg"}) {
    auto r = http_get(port, target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body.find(secret), std::string::npos) << target;
  }
  // The same icon fetched by its own path answers 200, so the 404 for leak.svg comes from the link
  // and not from the SVG type.
  auto icon = http_get(port, "/language/en/en.svg");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
}

TEST_F(HostileClient, OwnRepliesCarryTheSecurityHeaders) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GET /./\\evil.com HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"POST /static/css/app.css HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 413},
      {"POST /static/css/app.css HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: x\r\n\r\n1", 417},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port);
    ASSERT_TRUE(conn.send(c.raw));
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->status, c.status) << c.raw;
    // Both the error replies and the OPTIONS reply are produced by the server itself rather than a
    // route, yet each must carry the five policy headers.
    for (const char* h : {"X-Content-Type-Options", "Referrer-Policy", "X-Frame-Options",
                          "Content-Security-Policy", "Permissions-Policy"})
      EXPECT_TRUE(r->has_header(h)) << h << " on " << c.status;
  }
  // A small body to a file route is dropped and the file served.
  auto post = http_request(port, "POST", "/static/css/app.css", {}, "a=1");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "body{}");
}

TEST_F(HostileClient, ConfiguredConnectionCapHolds) {
  std::vector<std::unique_ptr<HttpConnection>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<HttpConnection>(port));
    // Each request is answered but its connection stays open, so all four count toward the cap of
    // 4.
    ASSERT_TRUE(open.back()->request("GET", "/static/css/app.css"));
  }
  // A fifth connection is over the cap: the server closes it without any reply, which the next two
  // checks expect.
  HttpConnection extra(port);
  extra.send(format_request("GET", "/static/css/app.css", {}, {}));
  EXPECT_TRUE(extra.wait_closed());
  EXPECT_FALSE(extra.read_reply());
  // Taken again once the server has seen the connections go.
  open.clear();
  // Starts as a failure so that, if polling never succeeds, the assertion below still has an error
  // message to print.
  Result<HttpReply> r = fail("not sent");
  // Polled because the server may still count the closed connections for a moment after clear().
  EXPECT_TRUE(eventually([&] { return (r = http_get(port, "/static/css/app.css")).has_value(); }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The log must record that the cap was reached, with the count of 4.
  EXPECT_TRUE(server->wait_for_log("4 connections open, the limit")) << server->log();
}

}  // namespace
}  // namespace zb::test
