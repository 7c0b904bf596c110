// Registration: the input rules, bad input, closed registration and the reserved name.
#include <gtest/gtest.h>

#include "accounts/account_names.h"
#include "accounts/accounts_fixture.h"
#include "accounts/password.h"

namespace zb::accounts::testing {
namespace {

class Registration : public AccountsTest {};

// Bad input gets its message, keeps the typed name and address, stores nothing and leaves the
// captcha usable (the input is checked before the captcha).
TEST_F(Registration, BadInputChangesNothing) {
  const std::string long_name(65, 'n'), name64(64, 'n');
  const std::string long_mail = std::string(186, 'm') + "@x.test";  // 193 characters
  struct Case {
    const char* what;
    std::string name, email, password;
    const char* key;
  } cases[] = {
      {"short name", "ab", "", "secret1", "err_register_input"},
      {"short password", "abc", "", "12345", "err_register_input"},
      {"password over 72 bytes", "abc", "", std::string(73, 'p'), "err_register_input"},
      {"name over 64 characters", long_name, "", "secret1", "err_input_too_long"},
      {"e-mail over 191 characters", "abc", long_mail, "secret1", "err_input_too_long"},
      {"invalid UTF-8 in the name", "ab\xff\xfe", "", "secret1", "err_input_invalid"},
      {"invalid UTF-8 in the e-mail", "abc", "a\xc3@x.test", "secret1", "err_input_invalid"},
      {"control character in the name", "ab\tc", "", "secret1", "err_input_invalid"},
      {"NUL in the password", "abc", "", std::string("secret\0x", 8), "err_input_invalid"},
  };
  for (const auto& c : cases) {
    Browser b = opened("/register");
    util::Values f = b.form({{"username", c.name}, {"email", c.email}, {"password", c.password}});
    auto r = b.post("/register", f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(page_error(*r), text(c.key)) << c.what;
    EXPECT_EQ(users(), 0) << c.what;
    EXPECT_TRUE(GetCaptchaStore().Get(f.get("captcha_key")).has_value()) << c.what;
  }
  // The limits themselves are allowed: a 64-character name and a 72-byte password.
  Browser b = opened("/register");
  EXPECT_GT(register_user(b, name64, std::string(72, 'p'), std::string(184, 'm') + "@x.test"), 0);
}

TEST_F(Registration, TokenAndCaptchaFailures) {
  Browser b = opened("/register");
  // A missing form token.
  util::Values f = b.form({{"username", "abc"}, {"password", "secret1"}});
  f.del("csrf_token");
  auto r = b.post("/register", f);
  EXPECT_EQ(page_error(*r), text("err_csrf"));
  // The token in the X-CSRF-Token header serves when the field is empty.
  EXPECT_EQ(b.post("/register", f, {{"X-CSRF-Token", b.cookie("zb_csrf")}})->status, 302);
  ASSERT_EQ(b.sign_out()->status, 302);
  EXPECT_EQ(users(), 1);

  // A replayed captcha key, then a wrong answer: the name and address stay in the form.
  f = b.form({{"username", "bcd"}, {"email", "b@x.test"}, {"password", "secret1"}});
  f.set("captcha_key", f.get("captcha_key"));
  ASSERT_TRUE(VerifyAndConsumeCaptcha(f.get("captcha_key"), f.get("captcha")));
  r = b.post("/register", f);
  EXPECT_EQ(page_error(*r), text("err_captcha"));
  EXPECT_NE(r->body.find("value=\"bcd\""), std::string::npos);
  EXPECT_NE(r->body.find("value=\"b@x.test\""), std::string::npos);
  EXPECT_EQ(users(), 1);
}

TEST_F(Registration, TakenAndReservedNames) {
  Browser b = opened("/register");
  register_user(b, "taken", "secret1");
  ASSERT_EQ(b.sign_out()->status, 302);
  // The console administrator's name cannot be registered, even before that account exists.
  for (const char* name : {"taken", "admin"}) {
    auto r =
        b.post("/register", b.form({{"username", name}, {"email", "t@x.test"}, {"password", "secret1"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(page_error(*r), text("err_register_exists")) << name;
    EXPECT_NE(r->body.find(std::string("value=\"") + name + "\""), std::string::npos) << name;
    EXPECT_NE(r->body.find("value=\"t@x.test\""), std::string::npos) << name;
  }
  EXPECT_EQ(users(), 1);
  // User names are compared exactly: another letter case is another name.
  EXPECT_GT(register_user(b, "Taken", "secret1"), 0);
}

// Names that would pass for the administrator's, or take another account's sign-in by address.
TEST_F(Registration, NamesThatStandForOthersAreRefused) {
  exec("INSERT INTO zb_users (username, email) VALUES ('vic', 'vic@example.test'), ('old', 'plainmail')");
  struct Case {
    const char* what;
    std::string name;
    const char* key;
  } cases[] = {
      {"another letter case of the administrator", "Admin", "err_register_exists"},
      {"fullwidth letters", "\xef\xbd\x81\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e",
       "err_register_exists"},
      {"a zero-width space", "admin\xe2\x80\x8b", "err_register_exists"},
      {"a soft hyphen inside",
       "ad\xc2\xad"
       "min",
       "err_register_exists"},
      {"a word joiner inside",
       "ad\xe2\x81\xa0"
       "min",
       "err_register_exists"},
      {"a trailing no-break space", "ADMIN\xc2\xa0", "err_register_exists"},
      {"an at-sign", "mallory@example.test", "err_username_at"},
      {"another account's address", "vic@example.test", "err_username_at"},
      {"another account's address without an at-sign", "plainmail", "err_register_exists"},
  };
  for (const auto& c : cases) {
    Browser b = opened("/register");
    auto r = b.post("/register", b.form({{"username", c.name}, {"password", "secret1"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(page_error(*r), text(c.key)) << c.what;
    EXPECT_EQ(b.cookie("zb_token"), "") << c.what;
  }
  EXPECT_EQ(users(), 2);
  // The victim still signs in by address.
  ASSERT_TRUE(db->UpdatePrepared("UPDATE zb_users SET password=?, status=1 WHERE username='vic'",
                                 {*hash_password("vic-secret")}));
  Browser v = opened("/login");
  ASSERT_EQ(v.post("/login", v.form({{"username", "vic@example.test"}, {"password", "vic-secret"}}))->status,
            302);
  // Names that differ from the administrator's in more than folding are free.
  Browser other = opened("/register");
  EXPECT_GT(register_user(other, "admin2", "secret1"), 0);
}

TEST(AccountNames, FoldingForComparison) {
  struct Case {
    std::string in, folded;
  } cases[] = {
      {"Admin", "admin"},
      {"\xef\xbc\xa1"
       "DMIN",
       "admin"},                       // fullwidth A
      {"admin\xe2\x80\x8b", "admin"},  // zero-width space
      {"\xe2\x80\x8d\xef\xbb\xbf"
       "admin",
       "admin"},                        // zero-width joiner, byte-order mark
      {" admin\xe3\x80\x80", "admin"},  // ideographic space, trimmed after folding
      {"Stra\xc3\x9f"
       "e",
       "strasse"},
      {"adm\xc4\xb1n", "adm\xc4\xb1n"},  // dotless i is another letter
      {"\xd0\xb0"
       "dmin",
       "\xd0\xb0"
       "dmin"},                // Cyrillic a is not folded to Latin a
      {"bad\xff", "bad\xff"},  // not UTF-8: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(fold_account_name(c.in), c.folded) << c.in;
}

TEST_F(Registration, ClosedRegistrationAndSignedInVisitors) {
  Browser b = opened("/register");
  register_user(b, "eve", "secret1");
  EXPECT_EQ(b.get("/register")->header("Location"), "/user/dashboard");
  EXPECT_EQ(b.get("/forgot")->header("Location"), "/user/dashboard");

  load_config(R"(,"app":{"register_enabled":false})");
  for (Browser* who : {&b, static_cast<Browser*>(nullptr)}) {
    Browser anon = browser();
    Browser& v = who ? *who : anon;
    auto r = v.get("/register");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, text("err_register_disabled") + "\n");
    EXPECT_EQ(v.post("/register", util::Values())->status, 403);
  }
}

// Ten attempts per address and hour that got past the captcha; attempts stopped before it (an
// input error, a wrong captcha) are not counted.
TEST_F(Registration, RateLimitPerAddress) {
  Browser b = opened("/register");
  for (int i = 0; i < 30; ++i) {
    auto r = b.post("/register", b.form({{"username", "x"}, {"password", "secret1"}}));
    EXPECT_EQ(page_error(*r), text("err_register_input"));
    util::Values wrong = b.form({{"username", "fine-name"}, {"password", "secret1"}}, false);
    wrong.set("captcha_key", "none");
    wrong.set("captcha", "XXXX");
    EXPECT_EQ(page_error(*b.post("/register", wrong)), text("err_captcha"));
  }
  ASSERT_EQ(b.post("/register", b.form({{"username", "taken-name"}, {"password", "secret1"}}))->status, 302);
  ASSERT_EQ(b.sign_out()->status, 302);
  for (int i = 0; i < 9; ++i) {
    auto r = b.post("/register", b.form({{"username", "taken-name"}, {"password", "secret1"}}));
    EXPECT_EQ(page_error(*r), text("err_register_exists"));
  }
  auto r = b.post("/register", b.form({{"username", "fine-name"}, {"password", "secret1"}}));
  EXPECT_EQ(page_error(*r), text("err_rate_limit"));
  EXPECT_EQ(users(), 1);
}

}  // namespace
}  // namespace zb::accounts::testing
