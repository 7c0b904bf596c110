// The outbound client against servers on loopback: redirects within one origin only, the
// method and body rules of each redirect status, the redirect limit, the body cut, the deadline,
// and what it refuses to send.
#include "util/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/http/test_server.h"

namespace zb::util {
namespace {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Builds an outbound request from positional parts so each case fits on one line; headers and body
// default to empty.
OutboundRequest request(std::string method, std::string url, HeaderPairs headers = {},
                        std::string body = "") {
  OutboundRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Applies set to default options so a test changes one field in a lambda; a captureless lambda
// converts to this function pointer.
HttpClientOptions options(void (*set)(HttpClientOptions&)) {
  HttpClientOptions o;
  set(o);
  return o;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Two loopback servers are started for each test. server holds every route, and other only
  // counts hits on /echo, so a test can tell whether a request reached a second origin.
  void SetUp() override {
    // Echo: method, body and the Authorization header.
    server.router.handle("/echo", [this](http::Request& r, http::Response& w) {
      // Counted so tests that expect a refusal can show that nothing reached this handler.
      ++echo_hits;
      // An absent header leaves its field empty, so a GET carrying only Authorization echoes
      // "GET||Bearer t|".
      w.body = r.method + "|" + r.body + "|" + r.headers.get("Authorization") + "|" +
               r.headers.get("Content-Type");
    });
    // Each redirect status gets its own route, answering with a relative Location that resolves
    // against the same origin.
    for (int code : {301, 302, 303, 307, 308})
      server.router.handle("/to-echo/" + std::to_string(code), [code](http::Request&, http::Response& w) {
        w.status = code;
        w.headers.set("Location", "/echo");
      });
    server.router.handle("/loop/{n}", [](http::Request& r, http::Response& w) {
      w.status = 302;
      // Each hop points at the next number, so the chain never ends and only the client's redirect
      // limit stops it.
      w.headers.set("Location", "/loop/" + std::to_string(std::stoi(r.path_value("n")) + 1));
    });
    server.router.handle("/big", [](http::Request&, http::Response& w) { w.body = std::string(5000, 'x'); });
    // Holds the answer until TearDown sets released or 30 seconds pass, so a 300 ms client
    // deadline fires well before the body is written.
    server.router.handle("/slow", [this](http::Request&, http::Response& w) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
      w.body = "late";
    });
    // Status and Location come from fixture fields, so a test can aim the redirect at any target
    // before sending.
    server.router.handle("/away", [this](http::Request&, http::Response& w) {
      w.status = away_status;
      w.headers.set("Location", away_target);
    });
    server.start();
    other.router.handle("/echo", [this](http::Request&, http::Response& w) {
      ++other_hits;
      w.body = "other";
    });
    other.start();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      // Set under the mutex so the waiting predicate sees it; this frees any /slow handler still
      // blocked, so the server need not sit out the 30 seconds.
      released = true;
    }
    cv.notify_all();
  }
  // Uses the numeric loopback address with the given server's port; a localhost URL for the same
  // port counts as another host name.
  std::string url(const std::string& path, const test::TestServer& s) const {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }
  std::string url(const std::string& path) const { return url(path, server); }

  test::TestServer server, other;
  std::atomic<int> echo_hits{0}, other_hits{0};
  int away_status = 302;
  std::string away_target;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// The POST carries a bearer header, a form content type and a body. For 301 to 303 the echo must
// show a GET that keeps Authorization but drops the body and content type. For 307 and 308 the
// method, body and both headers are all sent again.
TEST_F(HttpClientTest, RedirectsWithinTheOriginKeepOrDropTheBodyByStatus) {
  struct Case {
    int code;
    const char* seen;
  };
  const Case cases[] = {
      {301, "GET|||"},
      {302, "GET|||"},
      {303, "GET|||"},
      {307, "POST|a=1|Bearer t|application/x-www-form-urlencoded"},
      {308, "POST|a=1|Bearer t|application/x-www-form-urlencoded"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto r = client.send(request(
        "POST", url("/to-echo/" + std::to_string(c.code)),
        {{"Authorization", "Bearer t"}, {"Content-Type", "application/x-www-form-urlencoded"}}, "a=1"));
    ASSERT_TRUE(r.has_value()) << c.code << ": " << r.error().message;
    EXPECT_EQ(r->status, 200) << c.code;
    // The bearer header stays on the same origin; only 307 and 308 send the body again.
    std::string want = c.seen;
    if (c.code < 307) want = "GET||Bearer t|";
    EXPECT_EQ(r->body, want) << c.code;
    // r->url holds the final URL after redirects, not the one requested.
    EXPECT_EQ(r->url, url("/echo")) << c.code;
  }
}

// Origin is scheme, host name and port together; changing any one of them refuses the redirect,
// even with the same address and port.
TEST_F(HttpClientTest, ARedirectToAnotherOriginIsNeverFollowed) {
  HttpClient client;
  const std::string targets[] = {
      url("/echo", other),                                             // another port
      "http://localhost:" + std::to_string(server.port()) + "/echo",   // another host name
      "https://127.0.0.1:" + std::to_string(server.port()) + "/echo",  // another scheme
  };
  for (const auto& t : targets) {
    away_target = t;
    auto r =
        client.send(request("POST", url("/away"), {{"Authorization", "Bearer secret"}}, "client_secret=s"));
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_NE(r.error().message.find("redirect to another origin refused"), std::string::npos)
        << r.error().message;
  }
  // Zero hits on other shows that the refusal happens before any request goes to the other port.
  EXPECT_EQ(other_hits, 0);

  // A Location with a scheme other than http or https fails with its own message instead of the
  // origin one.
  for (const char* t : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    away_target = t;
    auto r = client.send(request("GET", url("/away")));
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_NE(r.error().message.find("not http or https"), std::string::npos) << r.error().message;
  }
}

TEST_F(HttpClientTest, TheRedirectCheckCanBeReplaced) {
  HttpClient client;
  away_target = url("/echo", other);
  // The second argument replaces the origin check; one that always returns success lets the
  // cross-port redirect through to other.
  auto r = client.send(request("GET", url("/away")), [](const Url&, const Url&) { return Result<void>(); });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "other");
}

// With a limit of 3 the client follows /loop/0 to /loop/3, then fails when /loop/3 answers with
// yet another redirect instead of returning that 302.
TEST_F(HttpClientTest, AtMostTheConfiguredRedirects) {
  HttpClient client(options([](HttpClientOptions& o) { o.max_redirects = 3; }));
  auto r = client.send(request("GET", url("/loop/0")));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("stopped after 3 redirects"), std::string::npos) << r.error().message;
}

// Cutting is not an error: the first max_body bytes come back with status 200 and truncated set,
// while a limit equal to the body's 5000 bytes returns it whole and unflagged.
TEST_F(HttpClientTest, TheBodyIsCutAtTheLimit) {
  HttpClient client(options([](HttpClientOptions& o) { o.max_body = 1000; }));
  auto r = client.send(request("GET", url("/big")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(1000, 'x'));
  EXPECT_TRUE(r->truncated);
  HttpClient roomy(options([](HttpClientOptions& o) { o.max_body = 5000; }));
  auto whole = roomy.send(request("GET", url("/big")));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 5000u);
  EXPECT_FALSE(whole->truncated);
}

// The deadline covers the wait for the answer; /slow blocks far longer than 300 ms, so the send
// fails instead of returning "late".
TEST_F(HttpClientTest, ASlowAnswerEndsAtTheDeadline) {
  HttpClient client(options([](HttpClientOptions& o) { o.timeout = std::chrono::milliseconds(300); }));
  auto r = client.send(request("GET", url("/slow")));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("deadline exceeded"), std::string::npos) << r.error().message;
}

// Each request is refused before any connection is made. The causes are a relative or non-web URL,
// a method outside the supported set, or a CR or LF in a header name or value, which could
// otherwise start a new header line.
TEST_F(HttpClientTest, RefusesWhatItMustNotSend) {
  HttpClient client;
  struct Case {
    OutboundRequest req;
    const char* error;
  };
  const Case cases[] = {
      {request("GET", "ftp://127.0.0.1/x"), "only http and https"},
      {request("GET", "file:///etc/passwd"), "only http and https"},
      {request("GET", "/relative"), "only http and https"},
      {request("DELETE", url("/echo")), "unsupported method"},
      {request("GET", url("/echo"), {{"Authorization", "Bearer a\r\nX-Injected: 1"}}), "holds a line break"},
      {request("GET", url("/echo"), {{"X\nY", "v"}}), "holds a line break"},
  };
  for (const auto& c : cases) {
    auto r = client.send(c.req);
    ASSERT_FALSE(r.has_value()) << c.req.url;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  // Zero echo hits confirms that none of the six requests reached the server.
  EXPECT_EQ(echo_hits, 0);
}

// Messages keep scheme, host, port and path but drop user info, query and fragment.
TEST(HttpClientMessages, NameNoQueryOrUser) {
  auto u = url_parse("https://user:pw@idp.example:8443/token?secret=1#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(url_for_message(*u), "https://idp.example:8443/token");
}

// Host names compare without regard to case, and an absent port equals the scheme's default, so
// https without a port matches 443, while port 443 under http is another origin.
TEST(HttpClientMessages, SameOriginComparesDefaultPorts) {
  auto a = url_parse("https://IDP.example/a");
  auto b = url_parse("https://idp.example:443/b");
  auto c = url_parse("http://idp.example:443/b");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(same_origin_redirect(*a, *b).has_value());
  EXPECT_FALSE(same_origin_redirect(*a, *c).has_value());
}

}  // namespace
}  // namespace zb::util
