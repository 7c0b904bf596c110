// Linking and unlinking identities from the password page, the status and unlink APIs, the
// e-mail link rules of a first sign-in, and the OAuth2 data of the sign-in family of pages.
#include <gtest/gtest.h>

#include "accounts/oauth_accounts.h"
#include "accounts/oauth_fixture.h"
#include "accounts/oauth_hooks.h"
#include "accounts/password.h"

namespace zb::accounts::testing {
namespace {

class OAuthLink : public OAuthTest {
 protected:
  int64_t identities(int64_t user_id) {
    return scalar("SELECT COUNT(*) FROM zb_oauth_identities WHERE user_id=?", {user_id});
  }
  // The text of an element of the page that carries the attribute (its first one).
  static std::string attribute(const std::string& body, const std::string& marker, const std::string& name) {
    size_t at = body.find(marker);
    if (at == std::string::npos) return "<none>";
    size_t tag = body.rfind('<', at);
    size_t end = body.find('>', at);
    std::string t = body.substr(tag, end - tag);
    size_t a = t.find(" " + name + "=\"");
    if (a == std::string::npos) return "<no attribute>";
    a += name.size() + 3;
    return t.substr(a, t.find('"', a) - a);
  }
  test::HttpReply unlink(Browser& b, bool with_token = true) {
    test::HeaderList h = {{"Accept", "application/json"}};
    if (with_token) h.push_back({"X-CSRF-Token", b.cookie("zb_csrf")});
    auto r = b.post("/api/user/oauth/unlink", util::Values(), h);
    EXPECT_TRUE(r.has_value());
    return r ? *r : test::HttpReply{};
  }
};

TEST_F(OAuthLink, LinkFromThePasswordPageThenUnlink) {
  Browser bob = opened("/register");
  const int64_t id = register_user(bob, "bob", "secret1");
  auto page = bob.get("/user/password");
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find("data-oauth-unlinked>"), std::string::npos);  // the unlinked state shows

  auto linked = through_provider(bob, "/oauth/start?intent=link", {{"Referer", origin() + "/user/password"}});
  EXPECT_EQ(linked.header("Location"), "/user/password?oauth_link=1");
  EXPECT_EQ(identities(id), 1);
  EXPECT_EQ(bob.get("/user/dashboard")->body, "dashboard of bob");  // still signed in as bob
  auto shown = bob.get("/user/password?oauth_link=1");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find(text("oauth.link_ok")), std::string::npos);
  EXPECT_NE(shown->body.find("data-oauth-linked>"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action LIKE 'user.oauth%'"),
            0);  // linking writes none

  auto status = bob.get("/api/user/oauth/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"success":true,"data":{"linked":true,"provider":"varnok","ready":true}})"
                          "\n");

  // The same identity once more: nothing new. The identity now signs in as bob (which ends the
  // session of the first browser: one live session per account).
  EXPECT_EQ(through_provider(bob, "/oauth/start?intent=link").header("Location"),
            "/user/password?oauth_link=1");
  EXPECT_EQ(identities(id), 1);
  bob = browser();
  EXPECT_EQ(through_provider(bob).header("Location"), "/user/dashboard");
  EXPECT_EQ(bob.get("/user/dashboard")->body, "dashboard of bob");
  EXPECT_EQ(users(), 1);

  // Another identity for an account that has one of this provider.
  provider->next_identity(test::FakeProvider::identity_of("other"));
  EXPECT_EQ(through_provider(bob, "/oauth/start?intent=link").header("Location"),
            "/user/password?oauth_err=oauth_already_linked");

  // Without the form token nothing is removed; with it the row goes.
  auto refused = unlink(bob, false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(identities(id), 1);
  auto ok = unlink(bob);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            R"({"success":true,"data":{"linked":false},"message":")" + text("oauth.unlink_ok") + "\"}\n");
  EXPECT_EQ(identities(id), 0);
  // The one sign-in is the only audit row of the provider; unlinking writes none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action LIKE 'user.oauth%'"), 1);
}

TEST_F(OAuthLink, AnIdentityOfAnotherAccountIsRefused) {
  Browser first = browser();
  through_provider(first);  // alice's identity makes alice's account
  Browser bob = opened("/register");
  const int64_t id = register_user(bob, "bob", "secret1");
  EXPECT_EQ(through_provider(bob, "/oauth/start?intent=link").header("Location"),
            "/user/password?oauth_err=oauth_subject_taken");
  EXPECT_EQ(identities(id), 0);
  auto page = bob.get("/user/password?oauth_err=oauth_subject_taken");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(text("oauth.err_subject_taken")), std::string::npos);
}

TEST_F(OAuthLink, LinkingNeedsASignedInUser) {
  auto start = browser().get("/oauth/start?intent=LINK");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->header("Location"),
            "/login?err=oauth_login_required&redirect=%2Foauth%2Fstart%3Fintent%3Dlink");
  // A session that ended during the flow.
  Browser bob = opened("/register");
  register_user(bob, "bob", "secret1");
  auto s = bob.get("/oauth/start?intent=link");
  ASSERT_TRUE(s && s->status == 302);
  auto a = test::http_get(provider->port(), s->header("Location").substr(provider->origin().size()));
  ASSERT_TRUE(a);
  bob.drop_cookie("zb_token");
  auto end = bob.get(local(a->header("Location")));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->header("Location"), "/login?err=oauth_login_required");
  // The sign-in page shows why and returns to linking afterwards.
  auto login = browser().get("/login?err=oauth_login_required&redirect=%2Foauth%2Fstart%3Fintent%3Dlink");
  ASSERT_TRUE(login);
  EXPECT_EQ(page_error(*login), text("oauth.err_login_required"));
  EXPECT_NE(login->body.find("value=\"/oauth/start?intent=link\""), std::string::npos);
}

TEST_F(OAuthLink, TheAPIsAnswerWithTheirStatusCodes) {
  auto head = server.request("HEAD", "/api/user/oauth/status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  auto anonymous = browser().get("/api/user/oauth/status");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body, R"({"success":false,"error_code":401,"message":"unauthorized"})"
                             "\n");
  Browser nobody = opened("/login");
  EXPECT_EQ(unlink(nobody).status, 401);
  EXPECT_EQ(browser().get("/api/user/oauth/unlink")->status, 405);

  Browser bob = opened("/register");
  register_user(bob, "bob", "secret1");
  load_config("");  // OAuth2 off
  auto off = bob.get("/api/user/oauth/status");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->body, R"({"success":true,"data":{"linked":false,"provider":"","ready":false}})"
                       "\n");
  auto refused = unlink(bob);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"success":false,"error_code":400,"message":")" + text("oauth.err_failed") + "\"}\n");
}

// In SSO-only login mode the last identity is the way in: unlinking it is refused until the
// account has a second one (of any provider).
TEST_F(OAuthLink, OnlyIdentityInSingleSignOnMode) {
  Browser alice = browser();
  through_provider(alice);
  const int64_t id = scalar("SELECT id FROM zb_users WHERE username='alice'");
  configure("", false);
  auto blocked = unlink(alice);
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body,
            R"({"success":false,"error_code":403,"message":")" + text("oauth.err_unlink_blocked") + "\"}\n");
  EXPECT_EQ(identities(id), 1);
  exec("INSERT INTO zb_oauth_identities (provider, subject, user_id, created_at) VALUES ('other', 's', " +
       std::to_string(id) + ", 1)");
  EXPECT_EQ(unlink(alice).status, 200);
  EXPECT_EQ(identities(id), 1);  // the other provider's row stays
}

// A first sign-in with oauth2.trust_email_link: attached to an existing account only for a
// verified address that exactly one active account has, and never to the console administrator.
TEST_F(OAuthLink, EmailLinkRules) {
  struct Case {
    const char* name;
    bool trust;
    const char* verified;                               // JSON value of email_verified, or nullptr for none
    std::vector<std::pair<std::string, int>> accounts;  // (e-mail address, status) made first
    bool admin;                                         // the first account is the console administrator
    bool attached;
  };
  const std::vector<Case> cases = {
      {"verified, one account in another case", true, "true", {{" Mia@Example.TEST ", 1}}, false, true},
      {"verified as text", true, R"("true")", {{"mia@example.test", 1}}, false, true},
      {"not verified", true, "false", {{"mia@example.test", 1}}, false, false},
      {"no verification claim", true, nullptr, {{"mia@example.test", 1}}, false, false},
      {"two accounts with the address",
       true,
       "true",
       {{"mia@example.test", 1}, {"MIA@example.test", 1}},
       false,
       false},
      {"one active, one disabled",
       true,
       "true",
       {{"mia@example.test", 0}, {"mia@example.test", 1}},
       false,
       true},
      {"only a disabled account", true, "true", {{"mia@example.test", 0}}, false, false},
      {"the console administrator", true, "true", {{"mia@example.test", 1}}, true, false},
      {"setting off", false, "true", {{"mia@example.test", 1}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM zb_oauth_identities");
    exec("DELETE FROM zb_users");
    configure(c.trust ? R"("trust_email_link":true)" : "");
    int64_t first = 0;
    for (size_t i = 0; i < c.accounts.size(); ++i) {
      std::string name = c.admin && i == 0 ? "root" : "acct" + std::to_string(i);
      exec("INSERT INTO zb_users (username, email, password, gid, status) VALUES ('" + name + "', '" +
           c.accounts[i].first + "', '', " + (c.admin && i == 0 ? "1" : "4") + ", " +
           std::to_string(c.accounts[i].second) + ")");
    }
    int64_t active = scalar("SELECT COALESCE(MAX(id),0) FROM zb_users WHERE status=1");
    first = active;
    Json claims = Json::parse(R"({"sub":"mia-sub","preferred_username":"mia","email":"mia@example.test"})");
    if (c.verified) claims["email_verified"] = Json::parse(c.verified);
    provider->next_identity(claims);
    const int64_t before = users();
    Browser b = browser();
    auto end = through_provider(b);
    EXPECT_EQ(end.status, 302);
    const int64_t owner = scalar("SELECT user_id FROM zb_oauth_identities WHERE subject='mia-sub'");
    if (c.attached) {
      EXPECT_EQ(owner, first);
      EXPECT_EQ(users(), before);
    } else {
      EXPECT_EQ(users(), before + 1);
      EXPECT_EQ(db::toStr(row("SELECT username FROM zb_users WHERE id=?", {owner})["username"]), "mia");
    }
  }
}

TEST_F(OAuthLink, SignInPagesOfferTheProvider) {
  struct Case {
    const char* target;
    const char* start_url;  // the button's address, or nullptr for no button
  };
  const Case cases[] = {
      {"/login", "/oauth/start"},
      {"/login?redirect=%2Fuser%2Fsites", "/oauth/start?redirect=%2Fuser%2Fsites"},
      {"/login?redirect=%2F%2Fevil.example", "/oauth/start"},
      {"/register", "/oauth/start"},
      {"/register?redirect=%2Fuser%2Fsites", "/oauth/start"},
  };
  for (const auto& c : cases) {
    auto r = browser().get(c.target);
    ASSERT_TRUE(r && r->status == 200) << c.target;
    EXPECT_EQ(attribute(r->body, "data-oauth-start", "href"), c.start_url) << c.target;
    // The session probe of the provider's host.
    EXPECT_EQ(attribute(r->body, "data-oauth-probe", "data-embed"),
              provider->origin() + "/oauth/embed/session");
    EXPECT_EQ(attribute(r->body, "data-oauth-probe", "data-origin"), provider->origin());
    EXPECT_EQ(page_error(*r), "") << c.target;
  }
  // A link code on the sign-in page shows nothing; a sign-in code does.
  EXPECT_EQ(page_error(*browser().get("/login?err=oauth_subject_taken")), "");
  EXPECT_EQ(page_error(*browser().get("/login?err=%20oauth_denied%20")), text("err_oauth_denied"));
  EXPECT_EQ(page_error(*browser().get("/register?err=oauth_state")), text("err_oauth_state"));

  // A configured probe page; a signed-in visitor gets no probe.
  configure(R"("session_embed_url":" https://idp.example/probe?x=1 ")");
  auto r = browser().get("/login");
  ASSERT_TRUE(r);
  EXPECT_EQ(attribute(r->body, "data-oauth-probe", "data-embed"), "https://idp.example/probe?x=1");
  EXPECT_EQ(attribute(r->body, "data-oauth-probe", "data-origin"), "https://idp.example");
  Browser bob = opened("/register");
  register_user(bob, "bob", "secret1");
  PageData data;
  http::Request req;
  req.headers.set("Cookie", "zb_uid=" + std::to_string(scalar("SELECT id FROM zb_users")) +
                                "; zb_token=" + bob.cookie("zb_token"));
  appendOAuthSessionProbe(data, core::GetConfig().get(), req);
  EXPECT_TRUE(data.empty());
}

TEST_F(OAuthLink, ThePasswordPageShowsTheLinkMessages) {
  Browser bob = opened("/register");
  register_user(bob, "bob", "secret1");
  struct Case {
    const char* query;
    std::string shown;  // a text the page must hold ("" = neither message)
  };
  const Case cases[] = {
      {"?oauth_err=oauth_subject_taken", text("oauth.err_subject_taken")},
      {"?oauth_err=%20oauth_state", text("oauth.err_state")},
      {"?oauth_err=whatever", text("oauth.err_failed")},
      {"?oauth_link=1", text("oauth.link_ok")},
      {"?oauth_link=%201", ""},
  };
  for (const auto& c : cases) {
    auto r = bob.get(std::string("/user/password") + c.query);
    ASSERT_TRUE(r && r->status == 200) << c.query;
    if (!c.shown.empty()) {
      EXPECT_NE(r->body.find(c.shown), std::string::npos) << c.query;
    } else {
      EXPECT_EQ(r->body.find(text("oauth.link_ok")), std::string::npos) << c.query;
    }
  }
  // No block when OAuth2 is off.
  load_config("");
  auto off = bob.get("/user/password");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->body.find("data-oauth-link"), std::string::npos);
}

TEST_F(OAuthLink, SingleSignOnOnlyPagesHandTheVisitorToTheProvider) {
  configure("", false);
  auto login = browser().get("/login?redirect=%2Fuser%2Fsites");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 302);
  EXPECT_TRUE(login->header("Location").starts_with(provider->origin() + "/oauth/authorize?"));
  auto reg = browser().get("/register");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->header("Location").starts_with(provider->origin() + "/oauth/authorize?"));
  // After a failed sign-in the page explains instead of starting again.
  auto failed = browser().get("/login?err=oauth_state");
  ASSERT_TRUE(failed && failed->status == 200);
  EXPECT_EQ(page_error(*failed), text("err_oauth_state"));
  EXPECT_NE(failed->body.find(text("auth.sso_only")), std::string::npos);
  EXPECT_EQ(failed->body.find("name=\"password\""), std::string::npos);
  // Local forms are refused.
  Browser b = opened("/login?err=oauth_state");
  auto post = b.post("/login", b.form({{"username", "x"}, {"password", "y"}}, false),
                     {{"Accept", "application/json"}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "{\"message\":\"" + text("err_login") + "\",\"success\":false}\n");
  auto reg_post = b.post("/register", b.form({{"username", "xyz"}, {"password", "secret1"}}, false));
  ASSERT_TRUE(reg_post);
  EXPECT_EQ(reg_post->header("Location"), "/register?err=oauth_failed");
  // The whole way in goes through the provider, returning to the page asked for.
  Browser c = browser();
  auto end = through_provider(c, "/login?redirect=%2Fuser%2Fsites");
  EXPECT_EQ(end.header("Location"), "/user/sites");
}

TEST(OAuthNames, Sanitize) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"John.Doe", "John_Doe"},
      {" a b-c ", "a_b_c"},
      {"a___b", "a__b"},
      {"a____b", "a__b"},
      {"__x__", "x"},
      {"李雷", ""},
      {"li雷", "li"},
      {"ab\xff"
       "cd",
       "ab_cd"},
      {"_.-_", ""},
      {"x@example.test", "x_example_test"},
      {"abcdefghijklmnopqrstuvwxyzabcde_fgh", "abcdefghijklmnopqrstuvwxyzabcde"},
  };
  for (const auto& c : cases) EXPECT_EQ(oauthSanitizeUsername(c.in), c.out) << c.in;
  EXPECT_EQ(oauthSanitizeUsername(std::string(40, 'a')), std::string(32, 'a'));
}

TEST(OAuthNames, PickAndPlaceholder) {
  EXPECT_EQ(*oauthPickUsername("John.Doe", "jd@example.test"), "John_Doe");
  EXPECT_EQ(*oauthPickUsername("李", "jdoe@example.test"), "jdoe");
  auto random = oauthPickUsername("李", "jd@example.test");
  ASSERT_TRUE(random.has_value());
  EXPECT_EQ(random->size(), 12u);
  EXPECT_TRUE(random->starts_with("u"));
  EXPECT_NE(*random, *oauthPickUsername("", ""));
  auto p = oauthPlaceholderPassword();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 44u);
  EXPECT_TRUE(p->starts_with("oauth:"));
  EXPECT_TRUE(bcrypt_accepts(*p));
}

TEST_F(OAuthLink, EnsureUsernameCandidates) {
  auto take = [&](const std::string& name) {
    exec("INSERT INTO zb_users (username, email, password) VALUES ('" + name + "', '', '')");
  };
  take("John_Doe");
  EXPECT_EQ(*oauthEnsureUsername(*db, "John_Doe"), "John_Doe_1");
  take("John_Doe_1");
  EXPECT_EQ(*oauthEnsureUsername(*db, "John_Doe"), "John_Doe_2");
  // The console administrator's name is never given, even before that account exists.
  EXPECT_EQ(*oauthEnsureUsername(*db, "root"), "root_1");
  EXPECT_EQ(*oauthEnsureUsername(*db, "Root"), "Root_1");

  const std::string a32(32, 'a');
  take(a32);
  EXPECT_EQ(*oauthEnsureUsername(*db, a32), std::string(30, 'a') + "_1");
  for (int n = 1; n <= 9; ++n) take(std::string(30, 'a') + "_" + std::to_string(n));
  EXPECT_EQ(*oauthEnsureUsername(*db, a32), std::string(29, 'a') + "_10");
  for (int n = 10; n <= 79; ++n) take(std::string(29, 'a') + "_" + std::to_string(n));
  auto exhausted = oauthEnsureUsername(*db, a32);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().message, "oauth username exhausted");
  // A short base keeps at least three characters before its suffix.
  take("abc");
  EXPECT_EQ(*oauthEnsureUsername(*db, "abc"), "abc_1");
}

// A first sign-in whose preferred name is taken gets the next free candidate.
TEST_F(OAuthLink, ATakenNameGetsASuffix) {
  Browser bob = opened("/register");
  register_user(bob, "John_Doe", "secret1");
  provider->next_identity(Json::parse(R"({"sub":"jd","preferred_username":"John.Doe"})"));
  Browser b = browser();
  EXPECT_EQ(through_provider(b).header("Location"), "/user/dashboard");
  EXPECT_EQ(b.get("/user/dashboard")->body, "dashboard of John_Doe_1");
}

}  // namespace
}  // namespace zb::accounts::testing
