// The handler adapter over a real socket: a failing handler gets the one failure reply.
#include "core/web/handler.h"

#include <gtest/gtest.h>

#include "support/http/test_server.h"
#include "support/log_capture.h"
#include "util/json.h"

namespace zb::core {
namespace {

// Sets a header and part of a body before failing with a plain error. The cases check that the
// header survives while the partial body is replaced by the failure reply.
Result<void> failing(http::Request&, http::Response& w) {
  w.headers.set("X-Kept", "1");
  w.body = "half a reply";
  return fail("captcha generate failed");
}

// Fails with its own status, 404. Its partial body is replaced as well, and the case expects
// nothing to be logged.
Result<void> missing(http::Request&, http::Response& w) {
  w.body = "half a reply";
  return fail_status(404, "not found");
}

// An empty Result is success, so the adapter must pass the status and body through unchanged.
Result<void> working(http::Request&, http::Response& w) {
  w.body = "fine";
  return {};
}

// Each handler is registered through both api_handler and page_handler. That way one failure can
// be compared as a JSON envelope and as plain text.
class HandlerAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    server.router.handle("GET /api/fail", api_handler(failing));
    server.router.handle("GET /page/fail", page_handler(failing));
    server.router.handle("GET /api/missing", api_handler(missing));
    server.router.handle("GET /page/missing", page_handler(missing));
    server.router.handle("GET /api/ok", api_handler(working));
    server.router.handle("GET /page/ok", page_handler(working));
    server.start();
  }
  test::TestServer server;
};

// An internal failure is answered with 500 and logged; a failure with a status of its own is
// answered with that status and message and not logged.
TEST_F(HandlerAdapter, FailureBecomesTheEnvelopeOrThePlainPage) {
  struct Case {
    const char* path;
    int status;
    const char* content_type;
    const char* body;
    bool logged;
  };
  const Case cases[] = {
      {"/api/fail", 500, "application/json; charset=utf-8",
       "{\"success\":false,\"error_code\":500,\"message\":\"captcha generate failed\"}\n", true},
      {"/page/fail", 500, "text/plain; charset=utf-8", "captcha generate failed\n", true},
      {"/api/missing", 404, "application/json; charset=utf-8",
       "{\"success\":false,\"error_code\":404,\"message\":\"not found\"}\n", false},
      {"/page/missing", 404, "text/plain; charset=utf-8", "not found\n", false},
  };
  // A fresh LogCapture per case keeps lines from earlier requests out of the comparison.
  for (const auto& c : cases) {
    test::LogCapture log;
    auto r = server.get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->header("Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    // X-Kept is only checked for the logged cases, because only the failing handler sets that
    // header.
    if (c.logged) {
      EXPECT_EQ(r->header("X-Kept"), "1") << c.path;
      // The log line takes the form "[handler] <method> <path>: <message>", with no status in it.
      EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("[handler] GET ") + c.path +
                                                      ": captcha generate failed"});
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.path;
    }
  }
}

TEST_F(HandlerAdapter, SuccessLeavesTheHandlersReplyAlone) {
  // On success the status stays at 200, the body stays as the handler wrote it, and nothing is
  // logged.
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
