// Login sessions, CSRF and the guards against the real MariaDB, over a real socket.
#include "core/web/session.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/web/middleware.h"
#include "core/web/reply.h"
#include "db/convert.h"
#include "support/db/schema_db.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace zb::core {
namespace {

using test::HeaderList;

// Users of every kind with live sessions, and a server whose routes stand behind each guard.
class Guards : public test::SchemaDbTest {
 protected:
  // Loads the locale strings, then the config, then the database; InitDB takes the config that
  // LoadConfig has just filled in, so those two calls cannot swap places.
  void SetUp() override {
    SchemaDbTest::SetUp();
    // A fatal failure in the schema base means there is no database, so set-up stops before
    // anything touches it.
    if (HasFatalFailure()) return;
    // These three keys are the texts the tests look for: the CSRF refusal, the administrator
    // guards' 403 page and JSON body, and the 401 JSON body.
    dir.write("language/en/common.json",
              R"({"err_csrf":"bad form token","admin.err_no_access":"No access to the console",)"
              R"("admin.err_signed_out":"Not signed in"})");
    // The config has only the ipgeo section, so trusted proxies keep their default.
    dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    set_language_dir(dir.str() + "/language");
    ASSERT_TRUE(InitLocales().has_value());
    ASSERT_TRUE(LoadConfig(dir.str() + "/config.json").has_value());
    ASSERT_TRUE(InitDB(&config).has_value());
    // The first and last users have group 4 and status 1 or 0; the other two have group 1 and
    // status 1. In the case table only the one named admin passes the admin guards, so group 1
    // alone does not make an administrator.
    member = addUser("mia", 4, 1);
    boss = addUser("boss", 1, 1);
    admin = addUser("admin", 1, 1);
    disabled = addUser("gone", 4, 0);

    // Each route runs a single guard. On refusal the guard writes the redirect, the 403 page or
    // the JSON error itself and returns nothing, so the handler fills the body only when it gets a
    // user.
    server.router.handle("GET /user/page", [](http::Request& r, http::Response& w) {
      if (auto u = requireLogin(w, r)) w.body = "hello " + u->Username;
    });
    server.router.handle("GET /admin/page", [](http::Request& r, http::Response& w) {
      if (auto u = requireAdmin(w, r)) w.body = "console";
    });
    // This route has no method prefix, so it also takes the POSTs of the CSRF test.
    server.router.handle("/admin/api", [](http::Request& r, http::Response& w) {
      if (auto u = requireAdminJSON(w, r)) WriteSuccess(w, Json{{"id", u->UserID}});
    });
    server.start();
  }
  // The server stops first, so no handler can still be running when the database is closed; the
  // schema base is torn down last.
  void TearDown() override {
    server.stop();
    (void)CloseDB();
    SchemaDbTest::TearDown();
  }

  // Holds a user id and the plain token that touchUserLoginToken returned; cookies() builds the
  // Cookie header value that the session reader parses.
  struct Login {
    int64_t id = 0;
    std::string token;
    std::string cookies() const { return "zb_uid=" + std::to_string(id) + "; zb_token=" + token; }
  };

  // Inserts the user row directly, then signs it in with touchUserLoginToken and keeps the plain
  // token for its cookies.
  Login addUser(const std::string& name, int gid, int status) {
    auto id = db->InsertPrepared("INSERT INTO zb_users (username, email, gid, status) VALUES (?, ?, ?, ?)",
                                 {name, name + "@example.test", gid, status});
    EXPECT_TRUE(id.has_value());
    auto token = touchUserLoginToken(*id);
    EXPECT_TRUE(token.has_value());
    return {*id, *token};
  }

  test::TempDir dir;
  test::TestServer server;
  Login member, boss, admin, disabled;
};

// Checks each kind of user against each guard. A disabled user gets the same answers as an
// anonymous one: 302 from both pages and 401 from the API.
TEST_F(Guards, EveryGuardForEveryKindOfUser) {
  struct Case {
    const char* who;
    const Login* login;
    int user_page, admin_page, admin_api;
  } cases[] = {
      {"anonymous", nullptr, 302, 302, 401},
      {"member", &member, 200, 403, 403},
      {"group 1 but not the administrator", &boss, 200, 403, 403},
      {"administrator", &admin, 200, 200, 200},
      {"disabled", &disabled, 302, 302, 401},
  };
  for (const auto& c : cases) {
    HeaderList h;
    // The anonymous case sends no Cookie header at all.
    if (c.login) h.push_back({"Cookie", c.login->cookies()});
    auto up = server.get("/user/page", h);
    auto ap = server.get("/admin/page", h);
    auto api = server.get("/admin/api", h);
    // If any request failed at the transport level, the statuses below mean nothing, so the test
    // stops here.
    ASSERT_TRUE(up && ap && api);
    EXPECT_EQ(up->status, c.user_page) << c.who;
    EXPECT_EQ(ap->status, c.admin_page) << c.who;
    EXPECT_EQ(api->status, c.admin_api) << c.who;
    // The 403 is a full HTML page of the site, with the localized message in both the title and
    // the heading.
    if (c.admin_page == 403) {  // a page of the site's that says so
      EXPECT_EQ(ap->header("Content-Type"), "text/html; charset=utf-8") << c.who;
      EXPECT_NE(ap->body.find("<title>No access to the console - "), std::string::npos) << c.who;
      EXPECT_NE(ap->body.find("<h1 id=\"denied-title\">No access to the console</h1>"), std::string::npos)
          << c.who;
    }
    // The JSON envelope puts its keys in the order success, error_code, message.
    if (c.admin_api == 401) {
      EXPECT_EQ(api->body, "{\"success\":false,\"error_code\":401,\"message\":\"Not signed in\"}\n");
    }
    if (c.admin_api == 403) {
      EXPECT_EQ(api->body,
                "{\"success\":false,\"error_code\":403,\"message\":\"No access to the console\"}\n")
          << c.who;
    }
  }
}

// The route is added after the server has started and is still served. The whole request URI,
// query included, is percent-escaped into redirect: "/user/sites?x=1&y=2" becomes
// "%2Fuser%2Fsites%3Fx%3D1%26y%3D2", so '/', '?', '=' and '&' are all escaped.
TEST_F(Guards, LoginRedirectCarriesTheEscapedRequestURI) {
  server.router.handle("GET /user/sites",
                       [](http::Request& r, http::Response& w) { (void)requireLogin(w, r); });
  auto r = server.get("/user/sites?x=1&y=2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/login?redirect=%2Fuser%2Fsites%3Fx%3D1%26y%3D2");
}

// GetSessionUser works on a bare Request; no server is needed.
TEST_F(Guards, SessionCookiesAndStoredToken) {
  http::Request r;
  r.headers.add("Cookie", member.cookies());
  auto u = GetSessionUser(r);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Username, "mia");
  EXPECT_EQ(u->GID, 4);
  EXPECT_EQ(u->Token, member.token);
  EXPECT_EQ(member.token.size(), 48u);
  // The database keeps only the token's digest.
  auto stored = db->GetOnePrepared("SELECT login_token FROM zb_users WHERE id=?", {member.id});
  // The stored column must equal the SHA-256 hex digest of the plain token the cookie carries.
  EXPECT_EQ(db::toStr(**stored), util::sha256_hex(member.token));

  // A user id that is zero, negative, not a number or empty is refused, even when the token is
  // valid.
  for (const char* uid : {"0", "-3", "abc", ""}) {
    http::Request bad;
    bad.headers.add("Cookie", std::string("zb_uid=") + uid + "; zb_token=" + member.token);
    EXPECT_FALSE(GetSessionUser(bad).has_value()) << uid;
  }
  http::Request wrong;
  // A valid token of another user is refused, so a token counts only together with its own user
  // id.
  wrong.headers.add("Cookie", "zb_uid=" + std::to_string(member.id) + "; zb_token=" + admin.token);
  EXPECT_FALSE(GetSessionUser(wrong).has_value());
  // A new sign-in ends the earlier session.
  ASSERT_TRUE(touchUserLoginToken(member.id).has_value());
  EXPECT_FALSE(GetSessionUser(r).has_value());
  // A NULL group reads as members.
  exec("UPDATE zb_users SET gid=NULL WHERE username='boss'");
  http::Request b;
  b.headers.add("Cookie", boss.cookies());
  EXPECT_EQ(GetSessionUser(b)->GID, 4);
}

// Double submit: the zb_csrf cookie must match either the csrf_token form field or the
// X-CSRF-Token header. A form field that is present but wrong is refused even when the header is
// right.
TEST_F(Guards, CsrfDoubleSubmit) {
  const std::string session = admin.cookies() + "; zb_csrf=tok123";
  struct Case {
    const char* what;
    std::string cookie;
    std::string body;
    HeaderList extra;
    int status;
  } cases[] = {
      {"field matches", session, "csrf_token=tok123", {}, 200},
      {"header only", session, "", {{"X-CSRF-Token", "tok123"}}, 200},
      {"field wrong, header right", session, "csrf_token=nope", {{"X-CSRF-Token", "tok123"}}, 403},
      {"nothing sent", session, "", {}, 403},
      {"no cookie", admin.cookies(), "csrf_token=tok123", {}, 403},
      {"query field only", session, "", {}, 403},  // never from the query string
  };
  for (auto& c : cases) {
    // The case's extra headers come first, followed by the session cookie and the form content
    // type.
    HeaderList h = c.extra;
    h.push_back({"Cookie", c.cookie});
    h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    // Only the query case changes the target, and the case is found by its name.
    std::string target =
        std::string(c.what) == "query field only" ? "/admin/api?csrf_token=tok123" : "/admin/api";
    auto r = server.request("POST", target, h, c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << c.what;
    // Every CSRF refusal carries the err_csrf text.
    if (c.status == 403) {
      EXPECT_NE(r->body.find("bad form token"), std::string::npos) << c.what;
    }
  }
  // A GET needs no token; the guard hands out the cookie when the browser has none.
  auto get = server.get("/admin/api", {{"Cookie", admin.cookies()}});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  auto set = get->header_values("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].rfind("zb_csrf=", 0), 0u);
  EXPECT_EQ(set[0].find("HttpOnly"), std::string::npos);
}

TEST_F(Guards, AuditRowsKeepTheMaskedAddress) {
  writeAudit(admin.id, member.id, "user.disable", "user", member.id, "203.0.113.77", "why");
  auto row = db->GetRowPrepared("SELECT admin_id, action, ip_hash, detail FROM zb_audit_logs");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(db::toInt64((**row)["admin_id"]), admin.id);
  EXPECT_EQ(db::toStr((**row)["ip_hash"]), "203.0.113.0");
  EXPECT_EQ(db::toStr((**row)["detail"]), "why");
}

TEST(Session, CookiesWrittenAtSignInAndSignOut) {
  http::Request r;
  // The proxy is trusted by loopback alone, and the X-Forwarded-Proto value " https " still counts
  // once its spaces are trimmed, so the cookies get Secure.
  r.remote_addr = "127.0.0.1:5000";  // a trusted proxy
  r.headers.add("X-Forwarded-Proto", " https ");
  r.headers.add("Cookie", "zb_csrf=planted-before-sign-in");
  http::Response w;
  SetUserSession(w, r, 7, "ann", "tok");
  auto c = w.headers.values("Set-Cookie");
  // The four cookies come in this order: zb_token, zb_uid, zb_uname, zb_csrf.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].rfind("zb_token=tok; Path=/; Max-Age=1209600; HttpOnly; Secure; SameSite=Lax", 0), 0u)
      << c[0];
  EXPECT_EQ(c[1].rfind("zb_uid=7;", 0), 0u);
  EXPECT_EQ(c[2].rfind("zb_uname=ann;", 0), 0u);
  // The form token is renewed at sign-in, whatever the browser held before.
  EXPECT_EQ(c[3].rfind("zb_csrf=", 0), 0u);
  EXPECT_EQ(c[3].find("planted"), std::string::npos) << c[3];
  EXPECT_EQ(c[3].find("HttpOnly"), std::string::npos) << c[3];
  http::Response out;
  // ClearUserSession takes no request, and none of its three expiring cookies carries Secure.
  ClearUserSession(out);
  auto cleared = out.headers.values("Set-Cookie");
  ASSERT_EQ(cleared.size(), 3u);
  for (const auto& v : cleared) {
    EXPECT_NE(v.find("Max-Age=0"), std::string::npos) << v;
    EXPECT_EQ(v.find("Secure"), std::string::npos) << v;
  }
}

// X-Forwarded-Proto counts only from a trusted proxy (loopback by default); over TLS the
// connection says it.
TEST(Session, ForwardedProtoOnlyFromTrustedProxies) {
  test::TempDir dir;
  dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(LoadConfig(dir.str() + "/config.json").has_value());
  struct Case {
    const char* peer;
    const char* proto;
    bool tls;
    bool https;
  } cases[] = {
      {"127.0.0.1:5000", "https", false, true},     {"[::1]:5000", "HTTPS", false, true},
      {"198.51.100.4:5000", "https", false, false}, {"198.51.100.4:5000", "", true, true},
      {"127.0.0.1:5000", "http", false, false},     {"127.0.0.1:5000", "", false, false},
  };
  // One HTTPS decision must agree in four places: request_is_https, cookieSecure, the HSTS header
  // and Secure on the token cookie. An untrusted peer's header is ignored, a TLS connection counts
  // by itself, and "HTTPS" in capitals is accepted.
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.peer;
    r.tls = c.tls;
    // An empty proto in the case table means the header is not sent.
    if (*c.proto) r.headers.add("X-Forwarded-Proto", c.proto);
    EXPECT_EQ(request_is_https(r, true), c.https) << c.peer << " " << c.proto;
    EXPECT_EQ(cookieSecure(&r), c.https) << c.peer << " " << c.proto;
    http::Response w;
    set_security_headers(r, w);
    EXPECT_EQ(w.headers.has("Strict-Transport-Security"), c.https) << c.peer << " " << c.proto;
    http::Response signed_in;
    SetUserSession(signed_in, r, 7, "ann", "tok");
    // Element [0] is the zb_token cookie, which is always the first one written.
    EXPECT_EQ(signed_in.headers.values("Set-Cookie")[0].find("Secure") != std::string::npos, c.https)
        << c.peer << " " << c.proto;
  }
}

// Input is trimmed and must be a local path starting with a single '/'. Schemes, "//", "/\",
// relative paths and any CR, LF or tab give the empty string.
TEST(Session, SafeRedirect) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/user/dashboard", "/user/dashboard"},
               {" /a?b=1 ", "/a?b=1"},
               {"//host", ""},
               {"/\\host", ""},
               {"https://host", ""},
               {"user/dashboard", ""},
               {"/a\r\nb", ""},
               {"/a\tb", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(safeRedirect(c.in), c.out) << c.in;
}

TEST(Session, ClientAddressAndTrustedProxies) {
  test::TempDir dir;
  dir.write(
      "config.json",
      R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"server":{"trusted_proxies":["127.0.0.1","10.8.0.0/16"]}})");
  ASSERT_TRUE(LoadConfig(dir.str() + "/config.json").has_value());
  struct Case {
    const char* peer;
    const char* xff;
    const char* real;
    const char* out;
  } cases[] = {
      {"198.51.100.4:5000", "203.0.113.9", "", "198.51.100.4"},  // untrusted peer: headers ignored
      {"127.0.0.1:5000", "203.0.113.9, 10.0.0.1", "", "10.0.0.1"},
      {"127.0.0.1:5000", "203.0.113.9, 10.8.3.4", "", "203.0.113.9"},
      {"10.8.1.1:80", "10.8.0.2, 127.0.0.1", "", "10.8.0.2"},  // every hop trusted: the left-most
      {"127.0.0.1:5000", "", " 203.0.113.5 ", "203.0.113.5"},
      {"127.0.0.1:5000", " , ", "", "127.0.0.1"},
      {"[2001:db8::5]:4431", "203.0.113.9", "", "[2001:db8::5]"},
      // Forwarded text that is not an IP address never stands for a client.
      {"127.0.0.1:5000", "evil.example, 203.0.113.9", "", "203.0.113.9"},
      {"127.0.0.1:5000", "203.0.113.9, unknown", "", "203.0.113.9"},
      {"127.0.0.1:5000", "random-text-1", "", "127.0.0.1"},
      {"127.0.0.1:5000", "", "random-text-2", "127.0.0.1"},
      {"127.0.0.1:5000", "random-text-3", "203.0.113.6", "203.0.113.6"},
      {"127.0.0.1:5000", "[2001:db8::7]", "", "[2001:db8::7]"},
  };
  // Entries that are not IP addresses are skipped. If X-Forwarded-For yields nothing, X-Real-IP is
  // tried, then the peer; an IPv6 peer keeps its brackets.
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.peer;
    if (*c.xff) r.headers.add("X-Forwarded-For", c.xff);
    if (*c.real) r.headers.add("X-Real-IP", c.real);
    EXPECT_EQ(clientIP(r), c.out) << c.peer << " / " << c.xff;
  }
}

TEST(Replies, Envelopes) {
  http::Response a;
  WriteSuccess(a);
  EXPECT_EQ(a.body, "{\"success\":true}\n");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  http::Response b;
  WriteSuccess(b, Json::object(), "ok <b>");
  EXPECT_EQ(b.body, "{\"success\":true,\"data\":{},\"message\":\"ok \\u003cb\\u003e\"}\n");
  http::Response c;
  // Unlike WriteSuccess, this envelope lists its keys alphabetically and keeps a null data.
  WriteErrorData(c, 409, 409, "taken", nullptr);
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, "{\"data\":null,\"error_code\":409,\"message\":\"taken\",\"success\":false}\n");
  http::Response d;
  // A message of only spaces is left out of the reply.
  writeLoginJSON(d, false, "no", "  ");
  EXPECT_EQ(d.body, "{\"message\":\"no\",\"success\":false}\n");
  http::Request r;
  r.headers.add("Accept", "text/html, application/json");
  EXPECT_TRUE(loginWantsJSON(r));
  http::Request x;
  // A lowercase X-Requested-With value does not make loginWantsJSON ask for JSON.
  x.headers.add("X-Requested-With", "xmlhttprequest");
  EXPECT_FALSE(loginWantsJSON(x));
}

}  // namespace
}  // namespace zb::core
