/*
 * Checks the router's pattern matching, its 404, 405 and redirect replies, HEAD handling,
 * registration errors, per-route options and direct serving without a server. The fixture
 * registers overlapping patterns whose handlers answer with their own label, optionally followed
 * by a decoded wildcard value, so each body names the route that won. Most tests send real
 * requests through TestServer and compare status, headers and body.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/http/test_server.h"

namespace zb::http {
namespace {

using test::TestServer;
using test::text;

// Answers "<label>" or "<label>:<wildcard>".
Handler label(std::string name, std::string wildcard = "") {
  // name and wildcard are captured by value so the handler does not depend on the caller's
  // strings. An empty wildcard reports only the label.
  return [name, wildcard](Request& r, Response& w) {
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = wildcard.empty() ? name : name + ":" + r.path_value(wildcard);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router& rt = srv.router;
    // {$} matches only a path ending right after the slash, so "/" goes to home and other
    // one-segment paths fall to {stem}.
    rt.handle("GET /{$}", label("home"));
    rt.handle("GET /install", label("install"));
    rt.handle("GET /{stem}", label("stem", "stem"));
    rt.handle("GET /user", label("user"));
    rt.handle("GET /user/", label("user-subtree"));
    rt.handle("GET /user/dashboard", label("dashboard"));
    // A pattern without a method answers every method. A trailing slash makes a subtree covering
    // every path beneath it.
    rt.handle("/static/", label("static"));
    rt.handle("GET /api/sites/{ref}", label("site", "ref"));
    rt.handle("POST /api/sites/{ref}", label("save", "ref"));
    rt.handle("GET /api/sites/{ref}/embed", label("embed", "ref"));
    rt.handle("GET /files/{name}", label("file", "name"));
    rt.handle("/any", label("any"));
    rt.handle("POST /any", label("post-any"));
    rt.handle("GET /a/b/", label("ab-subtree"));
    rt.handle("GET /a/{x}/c", label("axc", "x"));
    rt.handle("GET /api/tree/", label("tree"));
    rt.handle("GET /api/exact/{$}", label("exact"));
    rt.handle("GET /head", label("get-head"));
    // This HEAD route takes HEAD requests for /head, which the GET route would otherwise also
    // serve.
    rt.handle("HEAD /head", [](Request&, Response& w) { w.headers.set("X-Head", "explicit"); });
    srv.start();
  }
  TestServer srv;
};

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  // Precedence in this table: a literal segment beats a wildcard, a longer literal path beats a
  // subtree, and a method pattern beats a method-less one. /a/b/ wins /a/b/c because its second
  // segment is literal where /a/{x}/c has a wildcard.
  const Case cases[] = {
      {"GET", "/", 200, "home"},
      {"GET", "/install", 200, "install"},  // literal beats wildcard
      {"GET", "/about", 200, "stem:about"},
      {"GET", "/a%20b", 200, "stem:a b"},  // wildcard values are decoded
      {"GET", "/user", 200, "user"},
      {"GET", "/user/", 200, "user-subtree"},
      {"GET", "/user/other/deep", 200, "user-subtree"},
      {"GET", "/user/dashboard", 200, "dashboard"},  // longer literal beats the subtree
      {"GET", "/user/dashboard/x", 200, "user-subtree"},
      {"DELETE", "/static/x.css", 200, "static"},  // no method: every method
      {"GET", "/api/sites/7", 200, "site:7"},
      {"POST", "/api/sites/7", 200, "save:7"},
      {"GET", "/api/sites/7/embed", 200, "embed:7"},
      {"GET", "/files/a%2Fb", 200, "file:a/b"},  // %2F does not split a segment
      {"GET", "/any", 200, "any"},
      {"POST", "/any", 200, "post-any"},  // method pattern beats method-less
      {"PUT", "/any", 200, "any"},
      {"GET", "/a/b/c", 200, "ab-subtree"},  // leftmost literal decides
      {"GET", "/a/z/c", 200, "axc:z"},
      {"GET", "/api/exact/", 200, "exact"},
      {"GET", "/api/exact/more", 404, "404 page not found\n"},  // {$} is an exact end
      {"GET", "/nope/deeper", 404, "404 page not found\n"},
      {"GET", "/api/sites//embed", 301, ""},
  };
  for (const auto& c : cases) {
    auto r = srv.request(c.method, c.target);
    ASSERT_TRUE(r.has_value()) << c.method << " " << c.target << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    // A 301 body is not compared, because the empty segment in /api/sites//embed leads to a
    // redirect rather than an empty {ref}.
    if (c.status != 301) {
      EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(RouterTest, NotFoundIsPlainText) {
  auto r = srv.get("/nope/deeper");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // nosniff tells clients not to guess another type for the plain-text body.
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, OtherMethodsOnlyGet405WithAllow) {
  // Allow lists each method routed for the path, with HEAD added wherever GET is. The GET-only
  // wildcard and subtree patterns that also cover these paths add nothing new.
  const std::pair<const char*, const char*> cases[] = {
      {"/user/dashboard", "GET, HEAD"},
      {"/api/sites/7", "GET, HEAD, POST"},
      {"/install", "GET, HEAD"},
  };
  for (const auto& [target, allow] : cases) {
    auto r = srv.request("DELETE", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << target;
    EXPECT_EQ(r->header("Allow"), allow) << target;
    EXPECT_EQ(r->body, "Method Not Allowed\n");
  }
}

TEST_F(RouterTest, HeadUsesGetRouteWithoutBodyButWithLength) {
  test::HttpConnection c(srv.port());
  auto r = c.request("HEAD", "/user/dashboard");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // HEAD runs the GET handler and reports the 9-byte length without sending the body. A later
  // reply on the same connection parses correctly only if no body bytes were left behind.
  EXPECT_EQ(r->header("Content-Length"), "9");  // "dashboard"
  // The connection stays usable: no body bytes were sent.
  auto next = c.request("GET", "/install");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "install");

  auto explicit_head = c.request("HEAD", "/head");
  ASSERT_TRUE(explicit_head);
  EXPECT_EQ(explicit_head->header("X-Head"), "explicit");  // a HEAD pattern beats GET
}

TEST_F(RouterTest, UncleanPathsRedirectToCleanedPathKeepingQuery) {
  // Dot segments and repeated slashes are resolved, and a trailing slash stays when the target
  // ended with one. The query string is carried into Location unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/../user/dashboard?q=1&r=2", "/user/dashboard?q=1&r=2"},
      {"//user", "/user"},
      {"/user/./dashboard", "/user/dashboard"},
      {"/user/dashboard/..", "/user"},
      {"/x/../", "/"},
      {"/user//", "/user/"},
  };
  for (const auto& [target, location] : cases) {
    auto r = srv.get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301) << target;
    EXPECT_EQ(r->header("Location"), location) << target;
  }
}

TEST_F(RouterTest, SubtreeRootWithoutSlashRedirects) {
  // "/tree" itself is matched by nothing but the subtree "/tree/" (or "/tree/{$}").
  const std::pair<const char*, const char*> cases[] = {
      {"/api/tree", "/api/tree/"}, {"/api/tree?x=1", "/api/tree/?x=1"}, {"/api/exact", "/api/exact/"}};
  for (const auto& [target, location] : cases) {
    auto r = srv.get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301) << target;
    EXPECT_EQ(r->header("Location"), location) << target;
  }
}

TEST(RouterRegistration, RejectsDuplicatesAndMalformedPatterns) {
  // Duplicates share method and shape, and wildcard names are ignored, so POST /y/{name} clashes
  // with POST /y/{id} while GET /y/{other} does not. A method-less /x is distinct from GET /x and
  // HEAD /x.
  Router rt;
  rt.handle("GET /x", text("a"));
  rt.handle("HEAD /x", text("b"));
  rt.handle("/x", text("c"));
  rt.handle("GET /x/", text("d"));
  rt.handle("POST /y/{id}", text("e"));
  rt.handle("GET /y/{other}", text("f"));  // another method at the same place
  EXPECT_THROW(rt.handle("GET /x", text("dup")), std::invalid_argument);
  EXPECT_THROW(rt.handle("/x", text("dup")), std::invalid_argument);
  EXPECT_THROW(rt.handle("POST /y/{name}", text("dup")), std::invalid_argument);
  // Rejected forms: a path without a leading slash, {$} before the end, an unclosed brace, a
  // wildcard sharing a segment with text, a repeated wildcard name, an empty segment and a
  // malformed method or path.
  for (const char* bad :
       {"x", "GET x", "GET /{$}/a", "GET /{a", "GET /a{b}", "GET /{a}/{a}", "GET /a//b", "BAD(/ /"})
    EXPECT_THROW(rt.handle(bad, text("x")), std::invalid_argument) << bad;
}

TEST(RouterOptions, ChosenFromMethodAndRawPath) {
  Router rt;
  // options_for picks the route a request would reach without running it. GET /upload falls to
  // {name} and gets limit 5, while PUT finds no route and gets default options with limit 0.
  rt.handle("POST /upload", text("u"), RouteOptions{.body_limit = 10});
  rt.handle("/static/", text("s"), RouteOptions{.run_on_io_thread = true});
  rt.handle("GET /{name}", text("n"), RouteOptions{.body_limit = 5});
  EXPECT_EQ(rt.options_for("POST", "/upload").body_limit, 10u);
  EXPECT_EQ(rt.options_for("GET", "/upload").body_limit, 5u);
  EXPECT_EQ(rt.options_for("PUT", "/upload").body_limit, 0u);  // no route for PUT
  EXPECT_TRUE(rt.options_for("GET", "/static/css/app.css").run_on_io_thread);
  // A path that needs cleanup is answered by a redirect, so the static route's options do not
  // apply.
  EXPECT_FALSE(rt.options_for("GET", "/static/../upload").run_on_io_thread);  // would be redirected
  // Only routes that may read a body get one: GET and HEAD routes and unanswered requests do not.
  const std::tuple<const char*, const char*, bool> no_body[] = {
      {"POST", "/upload", false},          {"POST", "/static/x", false}, {"GET", "/upload", true},
      {"HEAD", "/upload", true},           {"PUT", "/upload", true},     {"POST", "/static/../x", true},
      {"DELETE", "/nowhere/at/all", true},
  };
  // no_body is false only when the chosen route may read a body, as with POST /upload or the
  // method-less /static/ under POST. GET, HEAD, unmatched and redirected requests get true.
  for (const auto& [method, path, want] : no_body)
    EXPECT_EQ(rt.options_for(method, path).no_body, want) << method << " " << path;
}

TEST(RouterDirect, DecodesWildcardsAndWorksWithoutRawPath) {
  Router rt;
  rt.handle("GET /p/{a}/{b}",
            [](Request& r, Response& w) { w.body = r.path_value("a") + "|" + r.path_value("b"); });
  Request r;
  r.method = "GET";
  // Wildcards are decoded segment by segment from raw_path, so %2F yields a slash inside a.
  // Matching path alone would give four segments and no route.
  r.raw_path = "/p/x%2Fy/%C3%A9";
  r.path = "/p/x/y/\xC3\xA9";
  Response w;
  rt.serve(r, w);
  EXPECT_EQ(w.body, "x/y|\xC3\xA9");

  Request plain;  // built by hand without a raw path
  plain.method = "GET";
  // Without a raw path, path itself is matched and its segments supply the wildcard values.
  plain.path = "/p/1/2";
  Response w2;
  rt.serve(plain, w2);
  EXPECT_EQ(w2.body, "1|2");
}

}  // namespace
}  // namespace zb::http
