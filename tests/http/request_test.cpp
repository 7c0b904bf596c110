/*
 * Checks how a request exposes cookies, the query string, urlencoded and multipart form bodies and
 * typed attachments, and how a cookie renders as a Set-Cookie header. Most cases register a route
 * on TestServer's router, start the server and send a real request. The handler writes what it saw
 * into the body, so one string comparison covers every accessor. The multipart, forms and
 * attachment tests instead build a Request by hand and call parse_form or attach directly.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "http/cookie.h"
#include "support/http/test_server.h"

namespace zb::http {
namespace {

using test::TestServer;

// Joins every value stored under key with commas, in stored order. A missing key yields an empty
// string.
std::string join_all(const util::Values& v, std::string_view key) {
  std::string out;
  if (const auto* all = v.all(key))
    for (const auto& s : *all) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(Cookies, FirstOfANameWinsAndBadPairsAreSkipped) {
  TestServer srv;
  srv.router.handle("GET /c", [](Request& r, Response& w) {
    for (const char* name : {"a", "b", "q", "d", "e", "f"}) {
      const std::string* v = r.cookie(name);
      w.body += std::string(name) + "=" + (v ? "[" + *v + "]" : "none") + ";";
    }
    w.body += "n=" + std::to_string(r.cookies().size());
  });
  srv.start();
  // Both Cookie header lines are read into one list. cookies() keeps every accepted pair,
  // duplicates included, so a, b, a, q and e make n=5. cookie("a") returns the first value, 1.
  auto r = srv.get(
      "/c", {{"Cookie", "a=1; b=2; a=3"}, {"Cookie", "q=\"x y\"; d=bad\\x; bad name=1; e=; f=\"unclosed"}});
  ASSERT_TRUE(r);
  // q is unquoted; d (backslash), "bad name" and f (lone quote) are dropped; e is empty.
  EXPECT_EQ(r->body, "a=[1];b=[2];q=[x y];d=none;e=[];f=none;n=5");
}

// Sets only name and value and leaves every other attribute at its default, which renders as a
// bare name=value.
Cookie named(std::string name, std::string value) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

TEST(Cookies, SetCookieRendering) {
  struct Case {
    Cookie c;
    const char* want;
  };
  Cookie base = named("s", "v");
  // Each case copies base and applies one change, so its expected string differs from "s=v" only
  // by that change.
  auto with = [&](auto f) {
    Cookie c = base;
    f(c);
    return c;
  };
  // The renderer never emits a bad attribute. A negative Max-Age becomes 0, and a leading dot is
  // stripped from the domain. A domain with a space is dropped, and a value with a space or comma
  // is quoted. A semicolon, quote or backslash is deleted from values and paths, and an invalid
  // name yields an empty header.
  const Case cases[] = {
      {base, "s=v"},
      {with([](Cookie& c) {
         c.path = "/";
         c.max_age = 0;
         c.http_only = true;
         c.same_site = SameSite::Lax;
       }),
       "s=v; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {with([](Cookie& c) { c.max_age = -1; }), "s=v; Max-Age=0"},
      {with([](Cookie& c) { c.max_age = 3600; }), "s=v; Max-Age=3600"},
      {with([](Cookie& c) {
         c.secure = true;
         c.same_site = SameSite::None;
       }),
       "s=v; Secure; SameSite=None"},
      {with([](Cookie& c) { c.same_site = SameSite::Strict; }), "s=v; SameSite=Strict"},
      {with([](Cookie& c) { c.expires_unix = 1700000000; }), "s=v; Expires=Tue, 14 Nov 2023 22:13:20 GMT"},
      {with([](Cookie& c) { c.expires_unix = -20000000000; }), "s=v"},  // before 1601: dropped
      {with([](Cookie& c) { c.domain = ".example.com"; }), "s=v; Domain=example.com"},
      {with([](Cookie& c) { c.domain = "bad domain"; }), "s=v"},
      {with([](Cookie& c) { c.value = "a b,c"; }), "s=\"a b,c\""},
      {with([](Cookie& c) { c.value = "x;\"\\y"; }), "s=xy"},
      {with([](Cookie& c) { c.path = "/a;b"; }), "s=v; Path=/ab"},
      {with([](Cookie& c) { c.name = "bad name"; }), ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.c.to_header(), tc.want);

  // set_cookie adds nothing for a cookie whose header would be empty, so the two good cookies keep
  // their order with no gap.
  Response w;
  w.set_cookie(named("a", "1"));
  w.set_cookie(named("bad name", ""));
  w.set_cookie(named("b", "2"));
  EXPECT_EQ(w.headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(Query, FirstValueWinsAndBadEscapesAreSkipped) {
  TestServer srv;
  srv.router.handle("GET /q", [](Request& r, Response& w) {
    w.body = r.query.get("a") + "|" + join_all(r.query, "a") + "|" + (r.query.has("b") ? "b" : "-") + "|" +
             r.query.get("c") + "|" + r.query.get("d") + "|" + r.raw_query + "|" + r.request_uri();
  });
  srv.start();
  // get("a") gives the first value and all() gives both. b, whose escape cannot be decoded, is
  // dropped entirely, so has("b") is false. + decodes to a space and %41 to A, while raw_query and
  // request_uri keep the undecoded text.
  auto r = srv.get("/q?a=1&a=2&b=%zz&c=x+y&d=%41&e;f=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1|1,2|-|x y|A|a=1&a=2&b=%zz&c=x+y&d=%41&e;f=1|/q?a=1&a=2&b=%zz&c=x+y&d=%41&e;f=1");
}

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parses the form first, then reports the outcome, the body-only and merged values of x, z
    // from each view, and each file's field, name, type and size.
    srv.router.handle("POST /form", [](Request& r, Response& w) {
      auto err = r.parse_form();
      w.body = std::string(err ? "ok" : "err:" + err.error().message) +
               "|post x=" + join_all(r.post_form(), "x") + "|form x=" + join_all(r.form(), "x") +
               "|z=" + r.form_value("z") + "|pz=" + r.post_form_value("z");
      for (const auto& f : r.files())
        w.body += "|file " + f.field + " " + f.filename + " " + f.content_type + " " +
                  std::to_string(f.data.size());
    });
    srv.start();
  }
  TestServer srv;
};

TEST_F(FormTest, UrlencodedBodyFieldsComeBeforeQueryFields) {
  auto r = srv.request("POST", "/form?x=q&z=3", {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "x=1&x=2&y=%20");
  ASSERT_TRUE(r);
  // post_form() holds only body fields. form() appends the query's x=q after them, and z=3 comes
  // only from the query, so post_form_value("z") is empty.
  EXPECT_EQ(r->body, "ok|post x=1,2|form x=1,2,q|z=3|pz=");
}

TEST_F(FormTest, UrlencodedBadEscapeReportsErrorButKeepsGoodPairs) {
  auto r =
      srv.request("POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                  "x=1&bad=%zz&x=2");
  ASSERT_TRUE(r);
  // The error names the bad escape, but parsing goes on past it: both x pairs survive and only the
  // bad pair is dropped.
  EXPECT_EQ(r->body, "err:invalid URL escape \"%zz\"|post x=1,2|form x=1,2|z=|pz=");
}

TEST_F(FormTest, MultipartFieldsAndFiles) {
  // The explicit length 28 keeps the embedded NUL in the string. The line starting with the
  // delimiter but continuing with other text must stay inside the file data.
  std::string binary("a\r\n--XYZ-not-a-boundary\r\n\0b", 28);
  std::string body =
      "preamble\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"x\"\r\n\r\n"
      "one\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"../../etc/passwd\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      binary +
      "\r\n--XYZ\r\n"
      "Content-Disposition: form-data; name=\"x\"\r\n\r\n"
      "two\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"z\"\r\n\r\n"
      "\r\n"
      "--XYZ--\r\nepilogue";
  auto r = srv.request("POST", "/form?x=q", {{"Content-Type", "multipart/form-data; boundary=XYZ"}}, body);
  ASSERT_TRUE(r);
  // The preamble and epilogue are ignored, and the upload's file name is cut to its last path
  // element. x gathers both parts in order before the query's q.
  EXPECT_EQ(r->body, "ok|post x=one,two|form x=one,two,q|z=|pz=|file up passwd application/octet-stream 28");
}

// Parses a multipart body on a hand-built request.
Result<void> parse(Request& r, std::string content_type, std::string body) {
  // POST is needed because a GET body is never read as a form, as the Forms test shows.
  r.method = "POST";
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r.parse_form();
}

TEST(Multipart, EdgeCases) {
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    bool ok;
    const char* want_a;  // first value of field a when ok
  };
  // want_a is also checked on failure, since a failed parse leaves post_form empty. A delimiter
  // may end with bare LF or carry trailing spaces, and only a line equal to the boundary counts,
  // so "--bb" stays inside the value.
  const Case cases[] = {
      {"lf line endings", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=a\n\nv\n--b--\n", true, "v"},
      {"quoted boundary", "multipart/form-data; boundary=\"a b\"",
       "--a b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--a b--", true, "v"},
      {"transport padding", "multipart/form-data; boundary=b",
       "--b  \r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b--", true, "v"},
      {"empty form", "multipart/form-data; boundary=b", "--b--\r\n", true, ""},
      {"longer boundary in data", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--bb\r\n--b--", true, "x\r\n--bb"},
      {"no closing delimiter", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n", false, ""},
      {"no first boundary", "multipart/form-data; boundary=b", "nothing here", false, ""},
      {"bad header line", "multipart/form-data; boundary=b", "--b\r\nno colon here\r\n\r\nv\r\n--b--", false,
       ""},
      {"headers never end", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a", false, ""},
      {"no boundary param", "multipart/form-data", "--b\r\n\r\nv\r\n--b--", false, ""},
      {"bad media type", "multipart/form-data; boundary", "", false, ""},
  };
  for (const auto& c : cases) {
    Request r;
    auto res = parse(r, c.content_type, c.body);
    EXPECT_EQ(res.has_value(), c.ok) << c.name << (res ? "" : ": " + res.error().message);
    EXPECT_EQ(r.post_form_value("a"), c.want_a) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(r.post_form().empty()) << c.name;  // a broken body counts not at all
    }
  }
}

TEST(Multipart, FileNamesAndLimits) {
  Request r;
  ASSERT_TRUE(
      parse(r, "multipart/form-data; boundary=b",
            "--b\r\nContent-Disposition: form-data; name=f; filename*=utf-8''%E2%82%AC.txt\r\n\r\nE\r\n"
            "--b\r\nContent-Disposition: form-data; name=f; filename=\"\"\r\n\r\nplain\r\n"
            "--b\r\nContent-Disposition: form-data; filename=x\r\n\r\nnameless\r\n--b--"));
  // filename* is percent-decoded into UTF-8, and an empty quoted filename makes a plain field. The
  // part with no name is not kept as a file, so one file remains.
  ASSERT_EQ(r.files().size(), 1u);
  EXPECT_EQ(r.file("f")->filename, "\xE2\x82\xAC.txt");
  EXPECT_EQ(r.file("f")->data, "E");
  EXPECT_EQ(r.post_form_value("f"), "plain");  // an empty file name is a plain value
  EXPECT_EQ(r.file("missing"), nullptr);

  std::string many;
  // 1001 parts exceed the parser's part limit, so the whole parse fails.
  for (int i = 0; i < 1001; ++i) many += "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  many += "--b--";
  Request big;
  EXPECT_FALSE(parse(big, "multipart/form-data; boundary=b", many));
}

TEST(Forms, OnlyBodyMethodsAndFormTypesReadTheBody) {
  Request get;
  get.method = "GET";
  get.headers.set("Content-Type", "application/x-www-form-urlencoded");
  get.body = "a=1";
  // A GET body is not parsed even with a form content type, yet parse_form still reports success.
  EXPECT_TRUE(get.parse_form());
  EXPECT_EQ(get.form_value("a"), "");

  Request json;
  EXPECT_TRUE(parse(json, "application/json", "a=1"));
  EXPECT_EQ(json.form_value("a"), "");

  // A bad query escape fails the parse, but the body's fields are still stored.
  Request bad_query;
  bad_query.raw_query = "a=%zz";
  EXPECT_FALSE(parse(bad_query, "application/x-www-form-urlencoded", "b=1"));
  EXPECT_EQ(bad_query.post_form_value("b"), "1");
}

TEST(Attach, OneSlotPerType) {
  struct User {
    int id;
  };
  Request r;
  // attached<T> is null until a T is attached. Each type has one slot, so the second User replaces
  // the first while the string keeps its own slot.
  EXPECT_EQ(r.attached<User>(), nullptr);
  r.attach(User{1});
  r.attach(std::string("zh-cn"));
  r.attach(User{2});
  ASSERT_NE(r.attached<User>(), nullptr);
  EXPECT_EQ(r.attached<User>()->id, 2);
  EXPECT_EQ(*r.attached<std::string>(), "zh-cn");
}

}  // namespace
}  // namespace zb::http
