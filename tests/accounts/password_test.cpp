// The password page and the forgotten-password page.
#include "accounts/password.h"

#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"

namespace zb::accounts::testing {
namespace {

// Adds nothing to AccountsTest; each test below drives the site through its Browser and reads the
// database through scalar and row.
class PasswordPages : public AccountsTest {};

// Two browsers share one session, so the test can show that the change ends the session everywhere
// and not only in the browser that made it.
TEST_F(PasswordPages, ChangingThePasswordEndsEverySession) {
  Browser b = opened("/register");
  int64_t id = register_user(b, "nia", "old-secret");
  const std::string old_token = b.cookie("zb_token");
  // The same session on a second device (its cookies copied).
  Browser other = browser();
  // Both zb_token and zb_uid are copied. The assertion that follows proves the copy is signed in
  // before the change, so its later redirect can only come from the change.
  other.set_cookie("zb_token", old_token);
  other.set_cookie("zb_uid", std::to_string(id));
  ASSERT_EQ(other.get("/user/dashboard")->body, "dashboard of nia");

  auto page = b.get("/user/password");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The title must start with the nav_password text and " - ". An empty page_error shows the form
  // came up without a message.
  EXPECT_NE(page->body.find("<title>" + text("nav_password") + " - "), std::string::npos);
  EXPECT_EQ(page_error(*page), "");

  util::Values f;
  f.set("csrf_token", b.cookie("zb_csrf"));
  f.set("old_password", "old-secret");
  // The spaces around the new password matter: the final sign-in succeeds only with them, so the
  // password is stored as typed and not trimmed.
  f.set("new_password", " new secret ");
  f.set("password_confirm", " new secret ");
  auto r = b.post("/user/password", f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/login?msg=password_changed");
  // The change clears zb_token in the browser that posted. The audit count of exactly 1 and the
  // zero-length login_token below show that the change was recorded once and that the stored token
  // is gone.
  EXPECT_EQ(b.cookie("zb_token"), "");
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action='user.password_change' AND user_id=?", {id}),
      1);
  EXPECT_EQ(scalar("SELECT LENGTH(login_token) FROM zb_users WHERE id=?", {id}), 0);

  // The old cookie no longer works anywhere.
  b.set_cookie("zb_token", old_token);
  b.set_cookie("zb_uid", std::to_string(id));
  // The restored old cookies get a 302 to the sign-in page, because the token they carry no longer
  // matches the emptied stored one.
  EXPECT_EQ(b.get("/user/dashboard")->status, 302);
  EXPECT_EQ(other.get("/user/dashboard")->status, 302);
  EXPECT_NE(b.get("/login?msg=password_changed")->body.find(text("msg_password_ok_relogin")),
            std::string::npos);

  // The new password is the one typed, spaces and all; the old one is gone.
  Browser c = opened("/login");
  EXPECT_EQ(page_error(*c.post("/login", c.form({{"username", "nia"}, {"password", "old-secret"}}))),
            text("err_login"));
  EXPECT_EQ(c.post("/login", c.form({{"username", "nia"}, {"password", " new secret "}}))->status, 302);
}

// Each case must leave the visitor on the form with status 200 and its own error, keep the stored
// hash unchanged and keep the session.
TEST_F(PasswordPages, FailuresShowTheFormAgainAndChangeNothing) {
  Browser b = opened("/register");
  int64_t id = register_user(b, "oli", "secret1");
  const std::string hash = db::toStr(row("SELECT password FROM zb_users WHERE id=?", {id})["password"]);
  struct Case {
    const char* what;
    // csrf only acts as a flag: a non-empty value means the real zb_csrf cookie is sent, and the
    // text "ok" itself never is. The NUL case builds its strings with an explicit length of 8 so
    // the bytes after the NUL are kept.
    std::string csrf, old_pw, new_pw, confirm;
    const char* key;
  } cases[] = {
      {"missing form token", "", "secret1", "secret2", "secret2", "err_csrf"},
      {"wrong current password", "ok", "secret9", "secret2", "secret2", "err_old_password"},
      {"empty current password", "ok", "", "secret2", "secret2", "err_old_password"},
      {"short new password", "ok", "secret1", "12345", "12345", "err_register_input"},
      {"confirmation differs", "ok", "secret1", "secret2", "secret3", "err_password_mismatch"},
      {"new password over 72 bytes", "ok", "secret1", std::string(73, 'p'), std::string(73, 'p'),
       "err_register_input"},
      {"NUL in the new password", "ok", "secret1", std::string("secret\0x", 8), std::string("secret\0x", 8),
       "err_input_invalid"},
  };
  for (const auto& c : cases) {
    util::Values f;
    if (!c.csrf.empty()) f.set("csrf_token", b.cookie("zb_csrf"));
    f.set("old_password", c.old_pw);
    f.set("new_password", c.new_pw);
    f.set("password_confirm", c.confirm);
    auto r = b.post("/user/password", f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(page_error(*r), text(c.key)) << c.what;
    EXPECT_EQ(db::toStr(row("SELECT password FROM zb_users WHERE id=?", {id})["password"]), hash) << c.what;
    // Checking the dashboard after each case shows that a failed change does not sign the visitor
    // out, which the next case relies on.
    EXPECT_EQ(b.get("/user/dashboard")->body, "dashboard of oli") << c.what;  // still signed in
  }
  // Without a session the page sends the visitor to sign in and back.
  EXPECT_EQ(browser().get("/user/password")->header("Location"), "/login?redirect=%2Fuser%2Fpassword");
}

// A stolen session cannot guess the current password at will: 20 checks per 10 minutes.
TEST_F(PasswordPages, CurrentPasswordChecksAreLimitedPerAccount) {
  Browser b = opened("/register");
  int64_t id = register_user(b, "ola", "old-secret");
  // The lambda returns an empty HttpReply when the post failed, so page_error still gets a value
  // and the loop runs on with the failure already recorded.
  auto change = [&](const std::string& current) {
    util::Values f;
    f.set("csrf_token", b.cookie("zb_csrf"));
    f.set("old_password", current);
    f.set("new_password", "new-secret");
    f.set("password_confirm", "new-secret");
    auto r = b.post("/user/password", f);
    EXPECT_TRUE(r);
    return r ? *r : test::HttpReply{};
  };
  // All 20 wrong guesses reach the password check and each gets err_old_password; together they
  // use up the account's allowance.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(page_error(change("guess-" + std::to_string(i))), text("err_old_password"));
  // The 21st attempt is refused although its password is right, and the stored hash still verifies
  // against old-secret, so nothing was changed.
  EXPECT_EQ(page_error(change("old-secret")), text("err_password_rate_limit"));
  EXPECT_TRUE(check_password(db::toStr(row("SELECT password FROM zb_users WHERE id=?", {id})["password"]),
                             "old-secret"));
}

// Every address gets the same page and message: one that matches an active account, one with no
// account, one of a status-0 row and one that differs only in letter case. Only the audit row
// tells them apart.
TEST_F(PasswordPages, ForgottenPasswordNeverTellsWhetherAnAccountMatched) {
  Browser setup = opened("/register");
  int64_t id = register_user(setup, "pia", "secret1", "pia@example.test");
  exec("INSERT INTO zb_users (username, email, status) VALUES ('gone', 'gone@example.test', 0)");

  struct Case {
    const char* email;
    int64_t user;
  } cases[] = {{"pia@example.test", id},
               {"nobody@example.test", 0},
               {"gone@example.test", 0},
               {"PIA@example.test", 0}};
  for (const auto& c : cases) {
    Browser b = opened("/forgot");
    // Two spaces are put in front of each address. The audit detail equals the address without
    // them, so the input is trimmed before it is looked up and logged.
    auto r = b.post("/forgot", b.form({{"email", std::string("  ") + c.email}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.email;
    EXPECT_NE(r->body.find(text("msg_forgot_submitted")), std::string::npos) << c.email;
    EXPECT_EQ(r->body.find(c.email), std::string::npos) << c.email;  // the page repeats nothing
    auto audit =
        row("SELECT user_id, target_id, detail FROM zb_audit_logs WHERE action='user.forgot_request' "
            "ORDER BY id DESC LIMIT 1");
    // User and target ids are the matched account's id, or 0 when nothing matched. The upper-case
    // address also gives 0, so the lookup does not fold case.
    EXPECT_EQ(db::toInt64(audit["user_id"]), c.user) << c.email;
    EXPECT_EQ(db::toInt64(audit["target_id"]), c.user) << c.email;
    EXPECT_EQ(db::toStr(audit["detail"]), c.email) << c.email;
  }

  // 190 plus 7 characters makes 197, which is over the 191-character limit.
  const std::string long_mail = std::string(190, 'm') + "@x.test";
  struct Bad {
    const char* what;
    std::string email;
    bool solve, token;
    const char* key;
  } bad[] = {
      {"no at-sign", "pia.example.test", true, true, "err_forgot_email"},
      {"empty", "  ", true, true, "err_forgot_email"},
      {"over 191 characters", long_mail, true, true, "err_forgot_email"},
      {"invalid UTF-8", "p\xffia@example.test", true, true, "err_forgot_email"},
      {"wrong captcha", "pia@example.test", false, true, "err_captcha"},
      {"missing form token", "pia@example.test", true, false, "err_csrf"},
  };
  // The count taken before the bad cases must be the same after them, so no refused request writes
  // an audit row.
  const int64_t rows = scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action='user.forgot_request'");
  for (const auto& c : bad) {
    Browser b = opened("/forgot");
    // The second argument of form decides whether the captcha is solved; the wrong-captcha case
    // passes false.
    util::Values f = b.form({{"email", c.email}}, c.solve);
    if (!c.token) f.del("csrf_token");
    auto r = b.post("/forgot", f);
    ASSERT_TRUE(r);
    EXPECT_EQ(page_error(*r), text(c.key)) << c.what;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action='user.forgot_request'"), rows);

  // Eight requests per address and hour that got past the captcha; malformed addresses (checked
  // before it) are not counted.
  Browser b = opened("/forgot");
  // These 20 malformed requests are refused before the captcha and are not counted, as the 8 valid
  // ones that follow all pass.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(page_error(*b.post("/forgot", b.form({{"email", "x"}}))), text("err_forgot_email"));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(page_error(*b.post("/forgot", b.form({{"email", "x@example.test"}}))), "");
  // This ninth counted request names another e-mail and is still refused, so the count follows the
  // client, not the address typed.
  EXPECT_EQ(page_error(*b.post("/forgot", b.form({{"email", "pia@example.test"}}))), text("err_rate_limit"));
}

}  // namespace
}  // namespace zb::accounts::testing
