// The handler adapter over a real socket: a failing handler gets the one failure reply.
#include "core/web/handler.h"

#include <gtest/gtest.h>

#include "support/http/test_server.h"
#include "support/log_capture.h"
#include "util/json.h"

namespace zb::core {
namespace {

Result<void> failing(http::Request&, http::Response& w) {
  w.headers.set("X-Kept", "1");
  w.body = "half a reply";
  return fail("captcha generate failed");
}

Result<void> working(http::Request&, http::Response& w) {
  w.body = "fine";
  return {};
}

class HandlerAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    server.router.handle("GET /api/fail", api_handler(failing));
    server.router.handle("GET /page/fail", page_handler(failing));
    server.router.handle("GET /api/ok", api_handler(working));
    server.router.handle("GET /page/ok", page_handler(working));
    server.start();
  }
  test::TestServer server;
};

TEST_F(HandlerAdapter, FailureBecomesTheEnvelopeOrThePlainPageAndIsLogged) {
  struct Case {
    const char* path;
    const char* content_type;
    const char* body;
  };
  const Case cases[] = {
      {"/api/fail", "application/json; charset=utf-8",
       "{\"success\":false,\"error_code\":500,\"message\":\"captcha generate failed\"}\n"},
      {"/page/fail", "text/plain; charset=utf-8", "captcha generate failed\n"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    auto r = server.get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 500) << c.path;
    EXPECT_EQ(r->header("Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_EQ(r->header("X-Kept"), "1") << c.path;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{std::string("[handler] GET ") + c.path + ": captcha generate failed"});
  }
}

TEST_F(HandlerAdapter, SuccessLeavesTheHandlersReplyAlone) {
  for (const char* path : {"/api/ok", "/page/ok"}) {
    test::LogCapture log;
    auto r = server.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "fine") << path;
    EXPECT_TRUE(log.lines().empty()) << path;
  }
}

}  // namespace
}  // namespace zb::core
