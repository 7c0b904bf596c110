// The OAuth2 sign-in through the fake provider: the start, the callback's routing of every
// failure, first and later sign-ins, the answers of the provider that must fail a sign-in, and
// two first sign-ins of one identity at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "accounts/oauth_detail.h"
#include "accounts/oauth_fixture.h"
#include "accounts/password.h"
#include "support/wait.h"
#include "util/json.h"
#include "util/log.h"

namespace zb::accounts::testing {
namespace {

using Token = test::FakeProvider::Token;
using Userinfo = test::FakeProvider::Userinfo;

class OAuthFlow : public OAuthTest {};

// The provider's answers are outside JSON: nested as deep as outside JSON may be they are read,
// one level more is refused before it is parsed (the answer object is the first level).
TEST(OAuthAnswers, NestingDeeperThanTheLimitIsRefused) {
  auto answer = [](std::string_view head, int levels) {
    return "{" + std::string(head) + R"(,"extra":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}";
  };
  const int fits = util::kJsonMaxDepth - 1;
  EXPECT_TRUE(detail::decode_token_answer(answer(R"("access_token":"t")", fits)));
  EXPECT_TRUE(detail::decode_userinfo(answer(R"("sub":"s")", fits)));
  for (int levels : {fits + 1, 100000}) {
    auto token = detail::decode_token_answer(answer(R"("access_token":"t")", levels));
    ASSERT_FALSE(token) << levels;
    EXPECT_EQ(token.error().message, "decode token answer: nested deeper than 64 levels");
    auto claims = detail::decode_userinfo(answer(R"("sub":"s")", levels));
    ASSERT_FALSE(claims) << levels;
    EXPECT_EQ(claims.error().message, "decode userinfo: nested deeper than 64 levels");
  }
}

TEST_F(OAuthFlow, FirstSignInCreatesTheAccountAndTheNextFindsIt) {
  test::LogCapture log;
  Browser b = browser();
  auto start = b.get("/oauth/start");
  ASSERT_TRUE(start && start->status == 302);
  const std::string state = b.cookie("oauth_csrf");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(b.cookie("oauth_intent"), "login");
  for (const auto& line : start->header_values("Set-Cookie")) {
    if (line.starts_with("oauth_csrf=") || line.starts_with("oauth_intent=")) {
      EXPECT_EQ(line.substr(line.find(';')), "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax") << line;
    }
  }
  // The five parameters, keys in ascending order.
  EXPECT_EQ(start->header("Location"), provider->origin() +
                                           "/oauth/authorize?client_id=zb-client&redirect_uri=" +
                                           util::query_escape(origin() + "/oauth/callback") +
                                           "&response_type=code&scope=openid+profile+email&state=" + state);

  b = browser();
  auto done = through_provider(b);
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(done.header("Location"), "/user/dashboard");
  EXPECT_EQ(b.cookie("oauth_csrf"), "");  // the flow cookies are cleared
  EXPECT_EQ(b.cookie("oauth_intent"), "");
  EXPECT_EQ(b.get("/user/dashboard")->body, "dashboard of alice");

  auto row = this->row(
      "SELECT id, email, password, gid, status, max_sites, max_events_month, plan_id, created_at, "
      "updated_at FROM zb_users WHERE username='alice'");
  const int64_t id = db::toInt64(row["id"]);
  EXPECT_EQ(db::toStr(row["email"]), "alice@example.test");
  EXPECT_TRUE(is_bcrypt_hash(db::toStr(row["password"])));
  EXPECT_EQ(db::toInt(row["gid"]), 4);
  EXPECT_EQ(db::toInt(row["status"]), 1);
  EXPECT_EQ(db::toInt(row["max_sites"]), 7);
  EXPECT_EQ(db::toInt(row["max_events_month"]), 7000);
  EXPECT_EQ(db::toInt(row["plan_id"]), 0);
  EXPECT_EQ(db::toInt(row["created_at"]), db::toInt(row["updated_at"]));
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM zb_oauth_identities WHERE provider='varnok' AND subject='user-alice' "
             "AND user_id=? AND created_at > 0",
             {id}),
      1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action='user.oauth_login' AND admin_id=0 AND "
                   "user_id=? AND target_type='user' AND target_id=?",
                   {id, id}),
            1);

  // The client secret went in the token request's body only; the token went to the
  // user-information endpoint as a bearer token; none of it reached the log.
  auto seen = provider->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/oauth/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].body,
            "client_id=zb-client&client_secret=s3cret-value&code=code-1&grant_type=authorization_code"
            "&redirect_uri=" +
                util::query_escape(origin() + "/oauth/callback"));
  EXPECT_EQ(seen[1].path, "/oauth/userinfo");
  EXPECT_TRUE(seen[1].authorization.starts_with("Bearer at-")) << seen[1].authorization;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("at-"), std::string::npos) << line;
  }

  // Signing in again finds the account.
  Browser again = browser();
  auto second = through_provider(again);
  EXPECT_EQ(second.header("Location"), "/user/dashboard");
  EXPECT_EQ(again.get("/user/dashboard")->body, "dashboard of alice");
  EXPECT_EQ(users(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_oauth_identities"), 1);
}

// The provider's e-mail address is taken as the account forms take one: an address that is not
// one is left out of the new account, and never links an account that holds the same text.
TEST_F(OAuthFlow, AnAddressTheFormsWouldRefuseIsLeftOut) {
  configure(R"("trust_email_link":true)");
  exec(
      "INSERT INTO zb_users (username, email, password, gid, status) VALUES "
      "('holder', '<script>alert(1)</script>@o.example', '', 4, 1)");
  struct Case {
    const char* claimed;
    const char* stored;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>@o.example", ""},
      {"a b@o.example", ""},
      {"ann@-o.example", ""},
      {"ann@o..example", ""},
      {"ann@o.example\">", ""},
      {"no-at-sign", ""},
      {"@o.example", ""},
      {"Ann.O'Neil+x@Mail-1.o.example", "Ann.O'Neil+x@Mail-1.o.example"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claimed);
    const std::string sub = "sub-" + std::to_string(++n);
    Json claims = Json::object(
        {{"sub", sub}, {"preferred_username", "ann"}, {"email", c.claimed}, {"email_verified", true}});
    provider->next_identity(claims);
    Browser b = browser();
    EXPECT_EQ(through_provider(b).header("Location"), "/user/dashboard");
    auto made =
        row("SELECT u.username, u.email FROM zb_users u JOIN zb_oauth_identities i ON i.user_id = u.id "
            "WHERE i.subject = ?",
            {sub});
    EXPECT_NE(db::toStr(made["username"]), "holder");
    EXPECT_EQ(db::toStr(made["email"]), c.stored);
  }
}

TEST_F(OAuthFlow, TheStartKeepsTheProvidersQueryAndTheReturnPath) {
  load_config(R"(,"oauth2":)" +
              provider->config_block(
                  origin() + "/oauth/callback",
                  R"("authorize_url":")" + provider->origin() +
                      R"(/oauth/authorize?tenant=acme&state=old","scopes":" openid ","cookie_secure":true)"));
  Browser b = browser();
  auto start = b.get("/oauth/start?redirect=%2Fuser%2Fsites%3Fx%3D1");
  ASSERT_TRUE(start && start->status == 302);
  EXPECT_EQ(start->header("Location"),
            provider->origin() + "/oauth/authorize?client_id=zb-client&redirect_uri=" +
                util::query_escape(origin() + "/oauth/callback") +
                "&response_type=code&scope=openid&state=" + b.cookie("oauth_csrf") + "&tenant=acme");
  EXPECT_EQ(b.cookie("oauth_next"), "/user/sites?x=1");
  for (const auto& line : start->header_values("Set-Cookie")) {
    if (line.starts_with("oauth_")) {
      EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
    }
  }
  auto done = through_provider(b, "/oauth/start?redirect=%2Fuser%2Fsites%3Fx%3D1");
  EXPECT_EQ(done.header("Location"), "/user/sites?x=1");

  // A target that leaves the site is never kept: the cookie is deleted.
  Browser c = browser();
  c.set_cookie("oauth_next", "/old");
  auto away = c.get("/oauth/start?redirect=%2F%2Fevil.example%2F");
  ASSERT_TRUE(away);
  EXPECT_EQ(c.cookie("oauth_next"), "");
  EXPECT_EQ(through_provider(c, "/oauth/start?redirect=%2F%2Fevil.example%2F").header("Location"),
            "/user/dashboard");

  // Behind a proxy that says https the cookies are Secure as well.
  configure("");
  auto proxied = browser().get("/oauth/start", {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_TRUE(proxied);
  for (const auto& line : proxied->header_values("Set-Cookie")) {
    if (line.starts_with("oauth_")) {
      EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
    }
  }
}

TEST_F(OAuthFlow, HeadAndAnUnreadyConfiguration) {
  for (const char* path : {"/oauth/start", "/oauth/callback"}) {
    auto r = server.request("HEAD", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << path;
  }
  load_config(R"(,"oauth2":{"enabled":true,"client_id":"x"})");
  for (const char* path : {"/oauth/start", "/oauth/start?intent=link", "/oauth/callback?code=a&state=b"}) {
    auto r = browser().get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << path;
    EXPECT_EQ(r->header("Location"), "/login?err=oauth_failed") << path;
  }
}

// Every way the callback can fail, and where it sends the visitor. The browser starts a flow
// (as a sign-in or a link) first, so its flow cookies are real.
TEST_F(OAuthFlow, FailureRoutingOfTheCallback) {
  // Short against the slow provider's 60 s, long against a quick answer on a busy machine: every
  // other case fails for its own reason, not for the time-out.
  detail::set_provider_timeout(std::chrono::seconds(3));
  struct Case {
    const char* name;
    bool link;                 // started from the password page as a link by a signed-in user
    const char* start;         // the start address
    test::HeaderList headers;  // sent with the start
    std::function<void(test::FakeProvider&)> arrange;
    std::function<std::string(const std::string& state)> query;  // "" = through the provider
    std::string location;
  };
  const std::vector<Case> cases = {
      {"denied",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider&) {},
       [](const std::string& s) { return "error=access_denied&state=" + s; },
       "/login?err=oauth_denied"},
      {"provider error",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider&) {},
       [](const std::string&) { return std::string("error=server_error"); },
       "/login?err=oauth_failed"},
      {"state off by one",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider&) {},
       [](const std::string& s) { return "code=c&state=" + s.substr(0, 31) + (s[31] == 'A' ? "B" : "A"); },
       "/login?err=oauth_state"},
      {"no code",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider&) {},
       [](const std::string& s) { return "state=" + s; },
       "/login?err=oauth_state"},
      {"no state",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider&) {},
       [](const std::string&) { return std::string("code=c"); },
       "/login?err=oauth_state"},
      {"link denied from the console",
       true,
       "/oauth/start?intent=link",
       {{"Referer", "http://x/admin/settings"}},
       [](test::FakeProvider&) {},
       [](const std::string& s) { return "error=access_denied&state=" + s; },
       "/admin/settings?oauth_err=oauth_denied"},
      {"link denied, return path with a query",
       true,
       "/oauth/start?intent=link&redirect=%2Fuser%2Fpassword%3Ftab%3Dsso",
       {},
       [](test::FakeProvider&) {},
       [](const std::string& s) { return "error=access_denied&state=" + s; },
       "/user/password?tab=sso&oauth_err=oauth_denied"},
      {"link with a bad state",
       true,
       "/oauth/start?intent=link",
       {},
       [](test::FakeProvider&) {},
       [](const std::string&) { return std::string("code=c&state=wrong"); },
       "/user/password?oauth_err=oauth_state"},
      {"token refused",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_token(Token::Refused); },
       nullptr,
       "/login?err=oauth_failed"},
      {"empty access token",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_token(Token::EmptyToken); },
       nullptr,
       "/login?err=oauth_failed"},
      {"expires_in as text",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_token(Token::ExpiresAsText); },
       nullptr,
       "/login?err=oauth_failed"},
      {"token answer not JSON",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_token(Token::NotJson); },
       nullptr,
       "/login?err=oauth_failed"},
      {"token redirected away",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_token(Token::RedirectAway); },
       nullptr,
       "/login?err=oauth_failed"},
      {"slow token",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_token(Token::Slow); },
       nullptr,
       "/login?err=oauth_failed"},
      {"userinfo refused",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_userinfo(Userinfo::Refused); },
       nullptr,
       "/login?err=oauth_failed"},
      {"userinfo redirected away",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_userinfo(Userinfo::RedirectAway); },
       nullptr,
       "/login?err=oauth_failed"},
      {"slow userinfo",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.set_userinfo(Userinfo::Slow); },
       nullptr,
       "/login?err=oauth_failed"},
      {"no sub",
       false,
       "/oauth/start",
       {},
       [](test::FakeProvider& p) { p.next_identity(Json::parse(R"({"preferred_username":"x"})")); },
       nullptr,
       "/login?err=oauth_failed"},
      {"link failing at the token",
       true,
       "/oauth/start?intent=link",
       {},
       [](test::FakeProvider& p) { p.set_token(Token::Refused); },
       nullptr,
       "/user/password?oauth_err=oauth_failed"},
  };
  Browser member = browser();
  register_user(member, "member", "secret1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider = std::make_unique<test::FakeProvider>();
    configure("");
    c.arrange(*provider);
    Browser b = c.link ? member : browser();
    test::HttpReply end;
    if (c.query) {
      auto s = b.get(c.start, c.headers);
      ASSERT_TRUE(s && s->status == 302);
      auto r = b.get(callback(c.query(b.cookie("oauth_csrf"))));
      ASSERT_TRUE(r);
      end = *r;
    } else {
      end = through_provider(b, c.start, c.headers);
    }
    EXPECT_EQ(end.status, 302);
    EXPECT_EQ(end.header("Location"), c.location);
    EXPECT_EQ(b.cookie("oauth_csrf"), "");
    EXPECT_EQ(b.cookie("zb_token"), c.link ? member.cookie("zb_token") : "");
    EXPECT_TRUE(provider->seen_away().empty());
  }
  EXPECT_EQ(users(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_oauth_identities"), 0);
}

// What the log says about a provider that refused: the status and its answer, cut and escaped;
// never a successful token answer.
TEST_F(OAuthFlow, TheLogQuotesRefusalsOnly) {
  struct Case {
    Token token;
    Userinfo userinfo;
    const char* line;
  };
  const Case cases[] = {
      {Token::Refused, Userinfo::Ok,
       R"([oauth] token exchange: token status 400: "{\"error\":\"invalid_grant\",\"error_description\":\"code\\nrefused\"}")"},
      {Token::EmptyToken, Userinfo::Ok, "[oauth] token exchange: missing access_token"},
      {Token::ExpiresAsText, Userinfo::Ok,
       "[oauth] token exchange: decode token answer: expires_in is not an integer"},
      {Token::NotJson, Userinfo::Ok, "[oauth] token exchange: decode token answer: not JSON"},
      {Token::RedirectAway, Userinfo::Ok, "redirect to another origin refused"},
      {Token::Ok, Userinfo::Refused,
       R"([oauth] userinfo: userinfo status 401: "{\"error\":\"invalid_token\"}")"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    provider = std::make_unique<test::FakeProvider>();
    configure("");
    provider->set_token(c.token);
    provider->set_userinfo(c.userinfo);
    Browser b = browser();
    through_provider(b);
    EXPECT_EQ(log.count(c.line), 1u) << c.line << "\n" << util::join(log.lines(), "\n");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("at-"), std::string::npos) << line;
  }
  EXPECT_EQ(detail::provider_text(std::string(400, 'a') + "\x01"), "\"" + std::string(300, 'a') + "\"...");
  EXPECT_EQ(detail::provider_text(" a\x1b[31m\tb "), R"("a\x1b[31m\tb")");
}

TEST_F(OAuthFlow, ADisabledAccountIsNotFoundAndItsIdentityBlocksANewOne) {
  Browser b = browser();
  through_provider(b);
  exec("UPDATE zb_users SET status=0 WHERE username='alice'");
  Browser again = browser();
  EXPECT_EQ(through_provider(again).header("Location"), "/login?err=oauth_failed");
  EXPECT_EQ(users(), 1);
}

TEST_F(OAuthFlow, TheConsoleAdministratorGoesToTheConsole) {
  auto hash = hash_password("secret1");
  ASSERT_TRUE(hash);
  exec("INSERT INTO zb_users (username, email, password, gid, status) VALUES ('root', 'root@localhost', '" +
       *hash + "', 1, 1)");
  const int64_t id = scalar("SELECT id FROM zb_users WHERE username='root'");
  exec(
      "INSERT INTO zb_oauth_identities (provider, subject, user_id, created_at) VALUES ('varnok', "
      "'user-alice', " +
      std::to_string(id) + ", 1)");
  Browser b = browser();
  EXPECT_EQ(through_provider(b).header("Location"), "/admin");
  EXPECT_EQ(b.get("/admin")->body, "console of root");
}

TEST_F(OAuthFlow, TheSubjectIsTheTextOfWhatTheProviderSent) {
  struct Case {
    const char* claims;
    const char* subject;
    const char* username;
  };
  const Case cases[] = {
      {R"({"sub":12345,"username":"num"})", "12345", "num"},
      {R"({"sub":" spaced ","preferred_username":"  ","username":"fallback"})", "spaced", "fallback"},
      {R"({"sub":{"a":[1,true]},"preferred_username":"obj"})", R"({"a":[1,true]})", "obj"},
      {R"({"sub":true,"preferred_username":"John.Doe"})", "true", "John_Doe"},
  };
  for (const auto& c : cases) {
    provider->next_identity(Json::parse(c.claims));
    Browser b = browser();
    EXPECT_EQ(through_provider(b).header("Location"), "/user/dashboard") << c.claims;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_oauth_identities i JOIN zb_users u ON u.id=i.user_id WHERE "
                     "i.subject=? AND u.username=?",
                     {c.subject, c.username}),
              1)
        << c.claims;
  }
}

// Two callbacks of one new identity at the same moment make one account: the unique key lets
// one transaction through; the other either finds that account or fails the sign-in.
TEST_F(OAuthFlow, SimultaneousFirstSignInsOfOneIdentityMakeOneAccount) {
  for (int round = 0; round < 6; ++round) {
    const std::string name = "twin" + std::to_string(round);
    std::vector<Browser> browsers;
    std::vector<std::string> callbacks;
    for (int i = 0; i < 2; ++i) {
      provider->next_identity(test::FakeProvider::identity_of(name));
      browsers.push_back(browser());
      auto s = browsers.back().get("/oauth/start");
      ASSERT_TRUE(s && s->status == 302);
      auto a = test::http_get(provider->port(), s->header("Location").substr(provider->origin().size()));
      ASSERT_TRUE(a && a->status == 302);
      callbacks.push_back(local(a->header("Location")));
    }
    std::vector<std::string> ends(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        auto r = browsers[i].get(callbacks[i]);
        ends[i] = r ? r->header("Location") : r.error().message;
      });
    for (auto& t : threads) t.join();
    int signed_in = 0;
    for (const auto& e : ends) {
      EXPECT_TRUE(e == "/user/dashboard" || e == "/login?err=oauth_failed") << e;
      signed_in += e == "/user/dashboard";
    }
    EXPECT_GE(signed_in, 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_users WHERE username LIKE ?", {name + "%"}), 1) << name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_oauth_identities WHERE subject=?", {"user-" + name}), 1)
        << name;
  }
}

// A provider that hangs holds a few workers, never all of them: one client block waits in at most
// two callbacks and all clients together in at most eight; a callback past that waits for a
// place, a bounded time, and gets the first place that comes free.
TEST_F(OAuthFlow, CallbacksWaitingOnTheProviderAreBounded) {
  server.stop();
  server.options.worker_threads = 16;
  server.start();
  configure("");
  detail::set_provider_timeout(std::chrono::seconds(120));
  detail::set_gate_wait(std::chrono::seconds(1));
  provider->set_token(Token::Slow);
  int serial = 0;
  // A browser of the address with a flow started and its callback address from the provider.
  auto prepared = [&](const std::string& address) {
    provider->next_identity(test::FakeProvider::identity_of("wait" + std::to_string(++serial)));
    auto b = std::make_unique<Browser>(browser(address));
    auto s = b->get("/oauth/start");
    EXPECT_TRUE(s && s->status == 302);
    auto a = test::http_get(provider->port(), s->header("Location").substr(provider->origin().size()));
    EXPECT_TRUE(a && a->status == 302);
    return std::pair{std::move(b), local(a->header("Location"))};
  };
  std::vector<std::unique_ptr<Browser>> held;
  std::vector<std::thread> waiting;
  std::vector<std::string> ends(16);
  auto wait_in = [&](const std::string& address) {
    auto [b, target] = prepared(address);
    Browser* raw = b.get();
    held.push_back(std::move(b));
    std::string* end = &ends[waiting.size()];
    waiting.emplace_back([raw, target, end] {
      auto r = raw->get(target);
      *end = r ? r->header("Location") : r.error().message;
    });
  };
  auto token_requests = [&](size_t n) {
    test::eventually([&] { return provider->seen().size() >= n; });
    return provider->seen().size();
  };
  auto refused_after_waiting = [&](const std::string& address) {
    auto [b, target] = prepared(address);
    auto r = b->get(target);
    return r ? r->header("Location") : r.error().message;
  };

  // Addresses of networks of their own: a network (an IPv4 /24) holds at most half the places.
  const std::string one = "192.0.2.10";
  wait_in(one);
  wait_in(one);
  ASSERT_EQ(token_requests(2), 2u);
  EXPECT_EQ(refused_after_waiting("192.0.2.10"), "/login?err=oauth_failed");
  for (const char* other : {"198.51.100.10", "203.0.113.10", "100.64.0.10"}) {
    wait_in(other);
    wait_in(other);
  }
  ASSERT_EQ(token_requests(8), 8u);
  EXPECT_EQ(refused_after_waiting("100.64.1.10"), "/login?err=oauth_failed");
  EXPECT_EQ(provider->seen().size(), 8u);
  // One that waits long enough gets the first place that comes free.
  detail::set_gate_wait(std::chrono::seconds(120));
  wait_in("100.64.2.10");
  ASSERT_TRUE(test::eventually([] { return detail::gate_waiting() == 1; }));
  provider->release();
  for (auto& t : waiting) t.join();
  for (size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(ends[i], "/user/dashboard") << i;
  EXPECT_EQ(provider->seen().size(), 2u * 9u);  // nine token and nine user-information requests
  // Once the provider answered, the places are free again.
  Browser after = browser();
  EXPECT_EQ(through_provider(after).header("Location"), "/user/dashboard");
}

// Without any abuse, simultaneous sign-ins wait for a place rather than fail, when the provider
// takes a second for every code: from one address (an office behind one router), from one /24,
// and from networks of their own, more of them than the gate has places and seats per block.
TEST_F(OAuthFlow, SimultaneousSignInsBeyondThePlacesAllSucceed) {
  server.stop();
  server.options.worker_threads = 32;
  server.start();
  configure("");
  provider->set_token_delay(std::chrono::seconds(1));
  struct Case {
    const char* what;
    int browsers;
    std::function<std::string(int)> address;
  };
  const Case cases[] = {
      {"three from one address", 3, [](int) { return std::string("100.70.1.1"); }},
      {"five from one address", 5, [](int) { return std::string("100.70.2.1"); }},
      {"eight from one address", 8, [](int) { return std::string("100.70.3.1"); }},
      {"thirteen from one /24", 13, [](int i) { return "100.70.4." + std::to_string(i + 1); }},
      {"ten from ten /24s", 10, [](int i) { return "100.71." + std::to_string(i) + ".1"; }},
      {"twenty from twenty /24s", 20, [](int i) { return "100.72." + std::to_string(i) + ".1"; }},
  };
  int serial = 0;
  for (const auto& c : cases) {
    std::vector<Browser> browsers;
    std::vector<std::string> callbacks;
    for (int i = 0; i < c.browsers; ++i) {
      provider->next_identity(test::FakeProvider::identity_of("many" + std::to_string(++serial)));
      browsers.push_back(browser(c.address(i)));
      auto s = browsers.back().get("/oauth/start");
      ASSERT_TRUE(s && s->status == 302);
      auto a = test::http_get(provider->port(), s->header("Location").substr(provider->origin().size()));
      ASSERT_TRUE(a && a->status == 302);
      callbacks.push_back(local(a->header("Location")));
    }
    std::vector<std::string> ends(browsers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < browsers.size(); ++i)
      threads.emplace_back([&, i] {
        auto r = browsers[i].get(callbacks[i]);
        ends[i] = r ? r->header("Location") : r.error().message;
      });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i], "/user/dashboard") << c.what << " " << i;
  }
}

// Made-up codes sent in a loop (anyone can set their own state cookie) neither take the gate
// from a real sign-in nor fill the log: from four addresses of one IPv6 /64 (one client block)
// or from four IPv4 networks.
TEST_F(OAuthFlow, ABogusCallbackFloodNeitherRefusesARealSignInNorFillsTheLog) {
  server.stop();
  server.options.worker_threads = 32;
  server.start();
  configure("");
  provider->set_token_delay(std::chrono::milliseconds(200));
  test::LogCapture log;
  struct Case {
    const char* what;
    std::vector<std::string> flooders;
  };
  const Case cases[] = {
      {"four addresses of one /64",
       {"2001:db8:5:1::1", "2001:db8:5:1::2", "2001:db8:5:1::3", "2001:db8:5:1::4"}},
      {"four IPv4 networks", {"192.0.2.9", "198.51.100.9", "203.0.113.9", "100.64.0.9"}},
  };
  size_t bogus = 0;
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::vector<std::thread> flood;
    for (const auto& address : c.flooders)
      for (int n = 0; n < 3; ++n)
        flood.emplace_back([&, address] {
          const test::HeaderList h = {{"X-Forwarded-For", address}, {"Cookie", "oauth_csrf=s1"}};
          while (!stop) {
            (void)test::http_request(server.port(), "GET", "/oauth/callback?code=bogus&state=s1", h, "");
            ++sent;
          }
        });
    const size_t before = provider->seen().size();
    ASSERT_TRUE(test::eventually([&] { return provider->seen().size() >= before + 16; })) << c.what;
    for (int i = 0; i < 5; ++i) {
      Browser b = browser();
      EXPECT_EQ(through_provider(b).header("Location"), "/user/dashboard") << c.what << " " << i;
    }
    stop = true;
    for (auto& t : flood) t.join();
    bogus += sent;
  }
  // Every bogus callback failed with a line of one kind: a few of them are written.
  EXPECT_GT(bogus, 2 * util::kLogBurst);
  EXPECT_LE(log.count("[oauth] token exchange:"), util::kLogBurst + 1) << util::join(log.lines(), "\n");
}

}  // namespace
}  // namespace zb::accounts::testing
