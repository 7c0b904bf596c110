// Registration, sign-in (page and JSON mode), sign-out, the captcha on the forms and the attempt
// limiter, against the real database over a real socket.
#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "accounts/password.h"
#include "util/format.h"

namespace zb::accounts::testing {
namespace {

// Marks a request as XMLHttpRequest, which puts the sign-in form into JSON mode, as the failure
// case below shows.
const test::HeaderList kJSON = {{"X-Requested-With", "XMLHttpRequest"}};

class SignIn : public AccountsTest {};

TEST_F(SignIn, RegisterThenSignInInBothModes) {
  Browser b = opened("/register");
  // The address is typed with spaces and stored trimmed.
  auto reg = b.post("/register",
                    b.form({{"username", "mia"}, {"email", " mia@example.test "}, {"password", "secret1"}}));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 302);
  EXPECT_EQ(reg->header("Location"), "/user/dashboard");
  auto dash = b.get("/user/dashboard");
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->body, "dashboard of mia");  // registration signs the new user in

  auto row = this->row(
      "SELECT id, email, password, gid, status, max_sites, max_events_month, plan_id, created_at, updated_at "
      "FROM zb_users WHERE username='mia'");
  const int64_t id = db::toInt64(row["id"]);
  EXPECT_EQ(db::toStr(row["email"]), "mia@example.test");
  EXPECT_TRUE(db::toStr(row["password"]).starts_with("$2b$10$"));
  EXPECT_TRUE(check_password(db::toStr(row["password"]), "secret1"));
  // A new account lands in group 4 with status 1 and no plan.
  EXPECT_EQ(db::toInt(row["gid"]), 4);
  EXPECT_EQ(db::toInt(row["status"]), 1);
  EXPECT_EQ(db::toInt(row["max_sites"]), 7);
  EXPECT_EQ(db::toInt(row["max_events_month"]), 7000);
  EXPECT_EQ(db::toInt(row["plan_id"]), 0);
  EXPECT_GT(db::toInt(row["created_at"]), 0);
  // created_at equals updated_at, so a new row is written with both times the same.
  EXPECT_EQ(db::toInt(row["created_at"]), db::toInt(row["updated_at"]));
  // The registration is audited once, with the new id as both actor and target.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action='user.register' AND user_id=? AND "
                   "target_type='user' AND target_id=?",
                   {id, id}),
            1);

  auto out = b.sign_out();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->header("Location"), "/");
  // Sign-out clears zb_token, and the dashboard then answers with a redirect.
  EXPECT_EQ(b.cookie("zb_token"), "");
  EXPECT_EQ(b.get("/user/dashboard")->status, 302);

  // Page mode, by user name.
  auto in = b.post("/login", b.form({{"username", " mia "}, {"password", "secret1"}}));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 302);
  EXPECT_EQ(in->header("Location"), "/user/dashboard");
  EXPECT_EQ(b.get("/user/dashboard")->body, "dashboard of mia");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action='user.login' AND user_id=?", {id}), 1);

  // JSON mode, by e-mail address; the request may ask by header or by Accept.
  Browser j = opened("/login");
  // An Accept header that carries application/json, even after text/html, is enough for JSON mode.
  auto ok = j.post("/login", j.form({{"username", "mia@example.test"}, {"password", "secret1"}}),
                   {{"Accept", "text/html, application/json"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->header("Content-Type"), "application/json; charset=utf-8");
  // A JSON success has status 200, an empty message, the redirect target and a trailing newline.
  // The session works just as in page mode.
  EXPECT_EQ(ok->body, "{\"message\":\"\",\"redirect\":\"/user/dashboard\",\"success\":true}\n");
  EXPECT_EQ(j.get("/user/dashboard")->body, "dashboard of mia");

  Browser k = opened("/login");
  auto bad = k.post("/login", k.form({{"username", "mia"}, {"password", "wrong-one"}}), kJSON);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);
  // A JSON failure is also status 200: the outcome is in success, and no redirect key is sent.
  EXPECT_EQ(bad->body, "{\"message\":\"" + text("err_login") + "\",\"success\":false}\n");
}

// The second sign-in replaces the stored token, so the first browser's cookie no longer matches.
TEST_F(SignIn, ASecondSignInEndsTheFirstSession) {
  Browser first = opened("/register");
  register_user(first, "leo", "secret1");
  Browser second = opened("/login");
  ASSERT_EQ(second.post("/login", second.form({{"username", "leo"}, {"password", "secret1"}}))->status, 302);
  EXPECT_EQ(second.get("/user/dashboard")->body, "dashboard of leo");
  EXPECT_EQ(first.get("/user/dashboard")->status, 302);  // sent to the sign-in page
  EXPECT_NE(first.cookie("zb_token"), second.cookie("zb_token"));
}

TEST_F(SignIn, FailuresKeepTheVisitorOnTheForm) {
  Browser b = opened("/register");
  register_user(b, "ava", "secret1", "ava@example.test");
  ASSERT_EQ(b.sign_out()->status, 302);
  // The off row has status 0 and a real bcrypt hash, set by a prepared update after the insert.
  // The legacy row stores its password as plain text, which sign-in does not accept.
  exec("INSERT INTO zb_users (username, email, password, status) VALUES ('off', '', '', 0)");
  std::string off_hash = *hash_password("secret1");
  ASSERT_TRUE(db->UpdatePrepared("UPDATE zb_users SET password=? WHERE username='off'", {off_hash}));
  exec("INSERT INTO zb_users (username, email, password) VALUES ('legacy', '', 'secret1')");

  struct Case {
    const char* what;
    const char* name;
    const char* password;
    const char* key;
    bool keeps_name;
  } cases[] = {
      {"wrong password", "ava", "secret2", "err_login", true},
      {"unknown name", "nobody", "secret1", "err_login", true},
      {"empty name", "", "secret1", "err_login", false},
      {"empty password", "ava", "", "err_login", true},
      {"stored value that is not bcrypt", "legacy", "secret1", "err_login", true},
      {"disabled account, right password", "off", "secret1", "err_disabled", false},
      {"disabled account, wrong password", "off", "nope", "err_login", true},
  };
  for (const auto& c : cases) {
    auto r = b.post("/login", b.form({{"username", c.name}, {"password", c.password}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(page_error(*r), text(c.key)) << c.what;
    // The typed name must come back only where keeps_name says so. A disabled account with the
    // right password gets err_disabled and an empty name field, while a wrong password on it looks
    // like any other failure.
    bool shows_name = *c.name && r->body.find("value=\"" + std::string(c.name) + "\"") != std::string::npos;
    EXPECT_EQ(shows_name, c.keeps_name && *c.name) << c.what;
    EXPECT_EQ(b.cookie("zb_token"), "") << c.what;
  }
}

TEST_F(SignIn, RedirectTargetsStayLocal) {
  Browser b = opened("/register");
  register_user(b, "sam", "secret1");
  // The admin row sits in group 1; it lands on /admin whatever redirect it sends.
  exec("INSERT INTO zb_users (username, email, gid) VALUES ('admin', 'admin@localhost', 1)");
  ASSERT_TRUE(db->UpdatePrepared("UPDATE zb_users SET password=? WHERE username='admin'",
                                 {*hash_password("adminpw")}));

  // A signed-in visitor is sent on at once.
  EXPECT_EQ(b.get("/login?redirect=%2Fuser%2Fsites")->header("Location"), "/user/sites");
  // A target starting with // is not local, so it falls back to the dashboard.
  EXPECT_EQ(b.get("/login?redirect=%2F%2Fevil.test")->header("Location"), "/user/dashboard");
  ASSERT_EQ(b.sign_out()->status, 302);

  struct Case {
    const char* user;
    const char* password;
    const char* redirect;
    const char* lands;
  } cases[] = {
      {"sam", "secret1", "/user/sites?x=1", "/user/sites?x=1"},
      {"sam", "secret1", "//evil.test/", "/user/dashboard"},
      {"sam", "secret1", "https://evil.test/", "/user/dashboard"},
      {"sam", "secret1", "/\\evil.test", "/user/dashboard"},
      {"admin", "adminpw", "", "/admin"},
      {"admin", "adminpw", "//evil.test", "/admin"},
  };
  // Each case uses a fresh browser. Targets with a backslash, a scheme or a double slash all fall
  // back, while a local path with a query string is kept as sent.
  for (const auto& c : cases) {
    Browser v = opened("/login");
    auto r =
        v.post("/login", v.form({{"username", c.user}, {"password", c.password}, {"redirect", c.redirect}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << c.redirect;
    EXPECT_EQ(r->header("Location"), c.lands) << c.redirect;
  }
}

// A name that is one account's user name and another's e-mail address signs in the first.
TEST_F(SignIn, AUserNameWinsOverAnotherAccountsEmail) {
  Browser b = opened("/register");
  register_user(b, "zoe", "zoe-secret");
  ASSERT_EQ(b.sign_out()->status, 302);
  // mallory's e-mail is the bare text zoe, which is zoe's user name. Signing in as zoe must still
  // reach zoe's account.
  register_user(b, "mallory", "mal-secret", "zoe");
  ASSERT_EQ(b.sign_out()->status, 302);
  ASSERT_EQ(b.post("/login", b.form({{"username", "zoe"}, {"password", "zoe-secret"}}))->status, 302);
  EXPECT_EQ(b.get("/user/dashboard")->body, "dashboard of zoe");
}

TEST_F(SignIn, CaptchaIsCheckedOnceAndExpires) {
  Browser b = opened("/register");
  register_user(b, "kim", "secret1");
  ASSERT_EQ(b.sign_out()->status, 302);

  auto attempt = [&](const std::string& key, const std::string& answer) {
    // form(..., false) leaves the captcha unsolved, so attempt can put in any key and answer.
    util::Values f = b.form({{"username", "kim"}, {"password", "secret1"}}, false);
    f.set("captcha_key", key);
    f.set("captcha", answer);
    auto r = b.post("/login", f);
    EXPECT_TRUE(r);
    return r ? *r : test::HttpReply{};
  };
  auto [key, code] = b.captcha();
  // The answer chosen always differs from the real code, so it is wrong.
  auto wrong = attempt(key, code == "AAAA" ? "BBBB" : "AAAA");
  EXPECT_EQ(page_error(wrong), text("err_captcha"));
  EXPECT_EQ(attempt(key, code).status, 200);  // the wrong answer used the code up

  auto [key2, code2] = b.captcha();
  EXPECT_EQ(attempt(key2, util::to_lower(code2)).status, 302);  // any letter case
  ASSERT_EQ(b.sign_out()->status, 302);
  auto replay = attempt(key2, code2);  // a replayed key
  EXPECT_EQ(page_error(replay), text("err_captcha"));

  // A code older than its 300 seconds fails although the sweeper has not run.
  GetCaptchaStore().Set("stale-key", "ABCD", std::chrono::seconds(-1));
  // Storing the code with a lifetime of minus one second makes it expired as soon as it is stored.
  EXPECT_EQ(page_error(attempt("stale-key", "ABCD")), text("err_captcha"));
  // An empty key and answer fail the same way.
  EXPECT_EQ(page_error(attempt("", "")), text("err_captcha"));
}

TEST_F(SignIn, TheLimiterRefusesTheTwentyFirstAttemptPerAddress) {
  Browser setup = opened("/register");
  register_user(setup, "max", "secret1");

  Browser b = opened("/login");
  // Attempts refused for the form token are not counted.
  for (int i = 0; i < 5; ++i) {
    util::Values f = b.form({{"username", "max"}, {"password", "secret1"}}, false);
    // A forged token is refused with err_csrf before the limiter sees the attempt.
    f.set("csrf_token", "forged");
    EXPECT_EQ(page_error(*b.post("/login", f)), text("err_csrf"));
  }
  // Nor are attempts without a solved captcha: they make no entry at all.
  const size_t captcha_failures = 50;
  for (size_t i = 0; i < captcha_failures; ++i) {
    util::Values f = b.form({{"username", "max"}, {"password", "secret1"}}, false);
    f.set("captcha_key", "none");
    f.set("captcha", "XXXX");
    EXPECT_EQ(page_error(*b.post("/login", f)), text("err_captcha"));
  }
  // Wrong passwords count, and so does a success.
  for (int i = 0; i < 19; ++i)
    EXPECT_EQ(page_error(*b.post("/login", b.form({{"username", "max"}, {"password", "bad"}}))),
              text("err_login"));
  // This success is the 20th counted attempt and still passes; the limiter counts it like a
  // failure.
  EXPECT_EQ(b.post("/login", b.form({{"username", "max"}, {"password", "secret1"}}))->status, 302);
  ASSERT_EQ(b.sign_out()->status, 302);

  // The 21st: refused even with the right password and captcha, page and JSON mode alike.
  auto refused = b.post("/login", b.form({{"username", "max"}, {"password", "secret1"}}));
  EXPECT_EQ(page_error(*refused), text("err_rate_limit"));
  // JSON mode gets the same error inside its usual failure object.
  EXPECT_EQ(b.post("/login", b.form({{"username", "max"}, {"password", "secret1"}}), kJSON)->body,
            "{\"message\":\"" + text("err_rate_limit") + "\",\"success\":false}\n");
  EXPECT_EQ(b.cookie("zb_token"), "");

  // Another address is not affected.
  Browser other = opened("/login");
  // The same account max still signs in, so the count belongs to the client and not to the
  // account.
  EXPECT_EQ(other.post("/login", other.form({{"username", "max"}, {"password", "secret1"}}))->status, 302);
}

// The addresses of one client block (an IPv6 /64) share one count on every form, and the blocks
// of one /48 share eight times that; another /64 or another network is not affected.
TEST_F(SignIn, AttemptLimitsAreSharedByAClientBlockAndBoundedPerNetwork) {
  Browser setup = opened("/register");
  register_user(setup, "taken", "secret1");
  struct Case {
    const char* page;
    std::vector<std::pair<const char*, std::string>> fields;
    size_t limit;
    const char* counted;  // the page's error of an attempt that is counted
  };
  // Limits per form: 20 sign-ins, 10 registrations and 8 forgotten-password requests. The
  // forgotten-password page shows no error when it accepts.
  const Case cases[] = {
      {"/login", {{"username", "taken"}, {"password", "wrong"}}, 20, "err_login"},
      {"/register", {{"username", "taken"}, {"password", "secret1"}}, 10, "err_register_exists"},
      {"/forgot", {{"email", "nobody@example.test"}}, 8, ""},
  };
  // Counting up gives each form its own network, 2001:db8:1:, 2001:db8:2: and 2001:db8:3:, so the
  // attempts of one form never meet another form's network.
  int network = 0;
  // Opens a browser from the given client address, takes the page's form and sets the case's
  // fields on it. A failed post yields its error message, so the comparison fails visibly.
  auto attempt = [&](const Case& c, const std::string& address) {
    Browser b = opened(c.page, address);
    util::Values f = b.form({});
    for (const auto& [k, v] : c.fields) f.set(k, v);
    auto r = b.post(c.page, f);
    EXPECT_TRUE(r);
    return r ? page_error(*r) : r.error().message;
  };
  for (const auto& c : cases) {
    const std::string net = util::sprintf("2001:db8:%x:", ++network);
    const std::string want = c.counted[0] ? text(c.counted) : "";
    // n is written in hex: for the sign-in form the addresses run from 2001:db8:1:1::1 to
    // 2001:db8:1:1::14, all in one /64.
    for (size_t n = 1; n <= c.limit; ++n)
      EXPECT_EQ(attempt(c, net + util::sprintf("1::%x", n)), want) << c.page;
    // net + "1:ffff::1" falls in the same /64 as all the counted attempts, so this one is one over
    // the limit and refused.
    EXPECT_EQ(attempt(c, net + "1:ffff::1"), text("err_rate_limit")) << c.page;
    // net + "2::1" is another /64 of the same /48, and its attempt is counted as usual.
    EXPECT_EQ(attempt(c, net + "2::1"), want) << c.page;
  }
  // The forgotten-password form's 8 attempts an hour from eight /64s use up the /48's 64.
  const Case& forgot = cases[2];
  const std::string net = "2001:db8:ff:";
  // Eight /64s with eight requests each make 64, the whole /48 allowance, without any single /64
  // going over its own limit.
  for (int block = 1; block <= 8; ++block)
    for (size_t n = 1; n <= forgot.limit; ++n)
      EXPECT_EQ(attempt(forgot, net + util::sprintf("%x::%x", block, n)), "") << block;
  // A ninth /64 is refused although it has made no request of its own.
  EXPECT_EQ(attempt(forgot, net + "9::1"), text("err_rate_limit"));
  // Another /48 is not affected.
  EXPECT_EQ(attempt(forgot, "2001:db8:fe:1::1"), "");
}

TEST_F(SignIn, SignOut) {
  Browser b = opened("/register");
  int64_t id = register_user(b, "ida", "secret1");
  std::string csrf = b.cookie("zb_csrf");
  // Only a POST with the form token signs out: a link, or a form of another site, gets the page
  // that asks for the POST, and the session stays.
  auto page = b.get("/logout?from_main=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<form class=\"auth-form\" method=\"post\" action=\"/logout\">"),
            std::string::npos);
  EXPECT_NE(page->body.find("name=\"csrf_token\" value=\"" + csrf + "\""), std::string::npos);
  EXPECT_NE(page->body.find("name=\"from_main\" value=\"1\""), std::string::npos);
  EXPECT_EQ(page_error(*page), "");
  struct Refused {
    const char* what;
    std::string target;
    std::string token;
  } refused[] = {
      {"no token", "/logout", ""},
      {"wrong token", "/logout", "forged"},
      {"token in the query only", "/logout?csrf_token=" + csrf, ""},
  };
  // Each refused POST gets the form again with err_csrf and expires no cookie, as the Max-Age=0
  // check on every Set-Cookie shows. The query-string case shows that a token outside the body is
  // not accepted.
  for (const auto& c : refused) {
    util::Values f;
    if (!c.token.empty()) f.set("csrf_token", c.token);
    auto r = b.post(c.target, f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(page_error(*r), text("err_csrf")) << c.what;
    for (const auto& set : r->header_values("Set-Cookie"))
      EXPECT_EQ(set.find("Max-Age=0"), std::string::npos) << c.what << ": " << set;
  }
  EXPECT_EQ(b.get("/user/dashboard")->body, "dashboard of ida");

  util::Values f;
  f.set("csrf_token", csrf);
  f.set("from_main", "1");
  auto r = b.post("/logout", f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/");
  // Counts the cookies being deleted: those with Max-Age=0 and HttpOnly and without Secure.
  int expired = 0;
  for (const auto& c : r->header_values("Set-Cookie"))
    if (c.find("Max-Age=0") != std::string::npos && c.find("HttpOnly") != std::string::npos &&
        c.find("Secure") == std::string::npos)
      ++expired;
  EXPECT_EQ(expired, 3);                 // zb_token, zb_uid and zb_uname
  EXPECT_EQ(b.cookie("zb_csrf"), csrf);  // the form token stays
  // The stored login token is emptied as well.
  EXPECT_EQ(scalar("SELECT LENGTH(login_token) FROM zb_users WHERE id=?", {id}), 0);
  // Without a session it still ends at the home page.
  EXPECT_EQ(browser().get("/logout")->header("Location"), "/");
  // b is already signed out; a second sign-out also ends at the home page.
  EXPECT_EQ(b.sign_out()->header("Location"), "/");
}

TEST_F(SignIn, PagesRenderWithTheirTitlesAndTokens) {
  // Each form page, opened without a session, sets zb_csrf, writes the same value into its hidden
  // field and carries a captcha.
  for (const char* page : {"/login", "/register", "/forgot"}) {
    Browser b = browser();
    auto r = b.get(page);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << page;
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    ASSERT_FALSE(b.cookie("zb_csrf").empty()) << page;
    EXPECT_NE(r->body.find("name=\"csrf_token\" value=\"" + b.cookie("zb_csrf") + "\""), std::string::npos)
        << page;
    EXPECT_NE(r->body.find("data-captcha"), std::string::npos) << page;
    EXPECT_EQ(page_error(*r), "") << page;
  }
  Browser b = browser();
  // The password_changed message is shown, and the redirect target is written back into the form
  // as a hidden field.
  auto login = b.get("/login?msg=password_changed&redirect=%2Fuser%2Fsites");
  EXPECT_NE(login->body.find("<title>" + text("nav_login") + " - "), std::string::npos);
  EXPECT_NE(login->body.find(text("msg_password_ok_relogin")), std::string::npos);
  EXPECT_NE(login->body.find("name=\"redirect\" value=\"/user/sites\""), std::string::npos);
  // Any other msg value shows nothing.
  EXPECT_EQ(b.get("/login?msg=other")->body.find(text("msg_password_ok_relogin")), std::string::npos);
  // A redirect starting with // is not written into the page at all.
  EXPECT_EQ(b.get("/login?redirect=%2F%2Fevil")->body.find("//evil"), std::string::npos);
}

}  // namespace
}  // namespace zb::accounts::testing
