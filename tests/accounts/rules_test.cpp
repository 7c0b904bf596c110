// The account rules: bcrypt's limits and accepted forms, the dummy comparison for unknown names,
// the reserved and empty names, and the attempt limiter's window.
#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "accounts/password.h"
#include "accounts/password_detail.h"
#include "accounts/rate_limit.h"

namespace zb::accounts {
namespace {

TEST(AccountRules, Bcrypt) {
  const std::string pw72(72, 'p');
  auto h = hash_password("secret1");
  ASSERT_TRUE(h) << h.error().message;
  auto h72 = hash_password(pw72);
  ASSERT_TRUE(h72);
  const std::string tail = h->substr(4);
  struct Case {
    const char* rule;
    std::string stored;
    std::string password;
    bool verifies;
  } cases[] = {
      {"the right password", *h, "secret1", true},
      {"a wrong password", *h, "secret2", false},
      {"an empty password", *h, "", false},
      {"$2a$ verifies", "$2a$" + tail, "secret1", true},
      {"$2y$ verifies", "$2y$" + tail, "secret1", true},
      {"$2x$ is not accepted", "$2x$" + tail, "secret1", false},
      {"a plain-text stored value never verifies", "secret1", "secret1", false},
      {"an empty stored value never verifies", "", "", false},
      {"a stored value of another scheme never verifies", "$1$abcdefgh$3Fv4r9gT2Cw3mJ6N1Bq4D/", "secret1",
       false},
      {"a cut bcrypt value never verifies", h->substr(0, 59), "secret1", false},
      {"72 bytes are taken whole", *h72, pw72, true},
      {"a 73rd byte is not cut off silently", *h72, pw72 + "x", false},
      {"a NUL byte is not a cut either", *h, std::string("secret1\0zz", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_password(c.stored, c.password), c.verifies) << c.rule;

  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_EQ(h->size(), 60u);
  EXPECT_NE(*h, *hash_password("secret1"));  // a fresh salt each time
  auto too_long = hash_password(pw72 + "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "bcrypt: password longer than 72 bytes");
  EXPECT_FALSE(hash_password(std::string("a\0b", 3)));
}

TEST(AccountRules, LimiterSlidingWindow) {
  AttemptLimiter l;
  const int64_t t0 = 1'000'000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.allow("k", 3, 600, t0 + i));
  EXPECT_FALSE(l.allow("k", 3, 600, t0 + 10));
  EXPECT_TRUE(l.allow("other", 3, 600, t0 + 10));  // keys are counted apart
  // Refused attempts are not recorded: the key is let in once its oldest attempt leaves.
  EXPECT_FALSE(l.allow("k", 3, 600, t0 + 599));
  EXPECT_TRUE(l.allow("k", 3, 600, t0 + 601));
  EXPECT_FALSE(l.allow("k", 3, 600, t0 + 601));
  EXPECT_TRUE(l.allow("k", 3, 600, t0 + 602));
}

TEST(AccountRules, LimiterForgetsStaleKeys) {
  AttemptLimiter l;
  const int64_t t0 = 2'000'000;
  for (int i = 0; i < 1000; ++i) l.allow("addr" + std::to_string(i), 20, 600, t0);
  l.allow("long", 8, 3600, t0);
  EXPECT_EQ(l.size(), 1001u);
  l.allow("fresh", 20, 600, t0 + 700);  // the sweep runs with the next attempt after a minute
  EXPECT_EQ(l.size(), 2u);              // "long" keeps its hour, "fresh" is new
  l.allow("fresh", 20, 600, t0 + 3700);
  EXPECT_EQ(l.size(), 1u);
}

// Looking makes no entry; at its cap the limiter lets the key used longest ago go.
TEST(AccountRules, LimiterLooksWithoutEntriesAndStaysBounded) {
  AttemptLimiter l(3);
  const int64_t t0 = 3'000'000;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(l.full("look" + std::to_string(i), 2, 600, t0));
  EXPECT_EQ(l.size(), 0u);
  ASSERT_TRUE(l.allow("a", 2, 600, t0));
  ASSERT_TRUE(l.allow("a", 2, 600, t0));
  EXPECT_TRUE(l.full("a", 2, 600, t0));
  EXPECT_FALSE(l.full("a", 2, 600, t0 + 601));  // the window moved on
  EXPECT_TRUE(l.full("never", 0, 600, t0));     // a limit of 0 refuses everything
  ASSERT_TRUE(l.allow("b", 2, 600, t0 + 1));
  ASSERT_TRUE(l.allow("c", 2, 600, t0 + 2));
  ASSERT_TRUE(l.allow("a", 2, 600, t0 + 601));  // "a" is now the key used last
  ASSERT_TRUE(l.allow("a", 2, 600, t0 + 601));
  ASSERT_TRUE(l.allow("d", 2, 600, t0 + 602));  // the cap: "b" gives way
  EXPECT_EQ(l.size(), 3u);
  EXPECT_TRUE(l.full("a", 2, 600, t0 + 602));
  ASSERT_TRUE(l.allow("b", 2, 600, t0 + 603));  // "b" starts over, "c" gave way
  EXPECT_EQ(l.size(), 3u);
  EXPECT_TRUE(l.allow("c", 2, 600, t0 + 604));
  EXPECT_TRUE(l.allow("c", 2, 600, t0 + 604));
}

class AccountRulesHTTP : public testing::AccountsTest {};

// Every failed sign-in costs one bcrypt comparison, whether or not the name has an account with a
// usable password, so the answer time does not tell which names exist. Counted here; the two
// comparisons are timed side by side in bench/password_bench.cpp.
TEST_F(AccountRulesHTTP, EveryFailedSignInCostsOneBcryptComparison) {
  testing::Browser b = opened("/register");
  register_user(b, "tia", "secret1");
  ASSERT_EQ(b.sign_out()->status, 302);
  exec("INSERT INTO zb_users (username, email, password) VALUES ('nohash', 'nohash@example.test', '')");
  struct Case {
    const char* what;
    std::string name, password;
  } cases[] = {
      {"a wrong password", "tia", "wrong-pass"},
      {"a name without an account", "nobody-here", "wrong-pass"},
      {"an account without a usable password", "nohash", "wrong-pass"},
      {"an empty name", "   ", "wrong-pass"},
      {"a password bcrypt cannot take", "tia", std::string(kBcryptMaxBytes + 1, 'p')},
  };
  for (const auto& c : cases) {
    const uint64_t before = detail::bcrypt_comparisons();
    auto r = b.post("/login", b.form({{"username", c.name}, {"password", c.password}}));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(page_error(*r), text("err_login")) << c.what;
    EXPECT_EQ(detail::bcrypt_comparisons() - before, 1u) << c.what;
  }
}

TEST_F(AccountRulesHTTP, EmptyNamesAreRefused) {
  // Even a row whose name and address are empty cannot be signed into with an empty name.
  exec("INSERT INTO zb_users (username, email) VALUES ('', '')");
  ASSERT_TRUE(
      db->UpdatePrepared("UPDATE zb_users SET password=? WHERE username=''", {*hash_password("secret1")}));
  testing::Browser b = opened("/login");
  auto r = b.post("/login", b.form({{"username", "   "}, {"password", "secret1"}}));
  EXPECT_EQ(page_error(*r), text("err_login"));
  EXPECT_EQ(b.cookie("zb_token"), "");
}

// Many blocks of one network make keys of their own network only: at its share of keys the
// network's key used longest ago gives way, while its attempts stay counted by the network's
// key and another client's entries stay.
TEST(AccountRules, LimiterKeysOfOneNetworkPushOutOnlyTheirOwn) {
  AttemptLimiter l(10, 4);
  const int64_t t0 = 4'000'000;
  ASSERT_TRUE(l.allow_client("login", "203.0.113.5", 2, 600, t0));
  ASSERT_TRUE(l.allow_client("login", "203.0.113.5", 2, 600, t0));
  EXPECT_TRUE(l.full_client("login", "203.0.113.5", 2, 600, t0));
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(l.allow_client("login", "2001:db8:1:" + std::to_string(i) + "::1", 2, 600, t0 + 1)) << i;
  EXPECT_FALSE(l.allow_client("login", "2001:db8:1:99::1", 2, 600, t0 + 1));  // the /48's 16 are used
  EXPECT_TRUE(l.allow_client("login", "2001:db8:2:1::1", 2, 600, t0 + 1));
  EXPECT_LE(l.size(), 10u);
  EXPECT_TRUE(l.full_client("login", "203.0.113.5", 2, 600, t0 + 1));
  EXPECT_FALSE(l.full_client("register", "203.0.113.5", 2, 600, t0 + 1));  // forms are counted apart
  // Keys of no client (an account's) are bounded by the map's cap alone.
  AttemptLimiter accounts(100, 2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(accounts.allow("password:" + std::to_string(i), 20, 600, t0));
  EXPECT_EQ(accounts.size(), 5u);
}

}  // namespace
}  // namespace zb::accounts
