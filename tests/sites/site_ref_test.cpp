// Site references: the round trip, every decoding error, the fixed 22-character form, the
// generated secret, and the id reader.
#include "sites/site_ref.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/sites/sites_fixture.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/json.h"

namespace zb::sites {
namespace {

using test::load_config;

// A reference made outside the code under test: the documented block (marker "ZB", the id
// big-endian, six zero bytes) encrypted with AES-128 under the first 16 bytes of
// SHA-256("zembrite site reference v1" + secret).
std::string hand_made_ref(std::string_view secret, const unsigned char marker[2], int64_t id) {
  std::string key = util::sha256("zembrite site reference v1" + std::string(secret)).substr(0, 16);
  // The aggregate initialiser zeroes the other fourteen bytes. The id loop then fills bytes 2 to
  // 9, leaving bytes 10 to 15 as the six zero bytes.
  unsigned char block[16] = {marker[0], marker[1]};
  auto u = static_cast<uint64_t>(id);
  // The most significant byte comes first: i = 0 takes bits 56–63 into block[2]. For id 9,
  // block[2..8] stay 0 and block[9] is 9.
  for (int i = 0; i < 8; ++i) block[2 + i] = static_cast<unsigned char>(u >> (56 - 8 * i));
  unsigned char out[32];
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     nullptr);
  // With padding off, exactly one 16-byte block goes in and 16 bytes come out. With padding on, a
  // second block would be added and the reference would be longer.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &n, block, 16);
  EVP_EncryptFinal_ex(ctx, out + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // 16 bytes in base64url without '=' padding come out as 22 characters (128 bits / 6, rounded
  // up), which is the fixed form the tests expect.
  return util::base64url_encode(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n + tail)));
}

constexpr unsigned char kMarker[2] = {0x5A, 0x42};

class SiteRefTest : public ::testing::Test {
 protected:
  // The blanks around the secret matter to the last check of the round trip, which uses the
  // trimmed text.
  void SetUp() override { load_config(dir, R"({"site_url_secret":"  fixed-secret  "})"); }
  test::TempDir dir;
};

TEST_F(SiteRefTest, RoundTripInTheFixedForm) {
  std::set<std::string> seen;
  for (int64_t id :
       {int64_t{1}, int64_t{2}, int64_t{7}, int64_t{1} << 40, std::numeric_limits<int64_t>::max()}) {
    auto a = EncodeSiteRef(id);
    auto b = EncodeSiteRef(id);
    ASSERT_TRUE(a && b) << id;
    EXPECT_EQ(*a, *b) << "the same id gives the same reference";
    EXPECT_EQ(a->size(), 22u);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Distinct ids must give distinct references across the whole list.
    EXPECT_TRUE(seen.insert(*a).second) << "two ids share a reference";
    EXPECT_EQ(DecodeSiteRef(*a).value_or(-1), id);
    EXPECT_EQ(DecodeSiteRef("  " + *a + "\n").value_or(-1), id) << "surrounding blanks are ignored";
  }
  // The format is fixed once references are in use: the secret is trimmed and the key text and
  // marker are the documented ones.
  EXPECT_EQ(*EncodeSiteRef(9), hand_made_ref("fixed-secret", kMarker, 9));
}

TEST_F(SiteRefTest, EncodeRefusesIdsBelowOne) {
  // Zero, negative ids and the int64 minimum are all refused before any encryption, with the same
  // message.
  for (int64_t id : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()})
    EXPECT_EQ(EncodeSiteRef(id).error().message, "invalid id") << id;
}

TEST_F(SiteRefTest, EveryDecodingError) {
  std::string good = *EncodeSiteRef(5);
  const unsigned char wrong_marker[2] = {0x00, 0x01};
  // The cases follow the order of the checks: empty after trimming, then base64 validity, then a
  // length of 16 bytes, then the marker after decryption, then a positive id. 21 or 23 characters
  // is an impossible base64 length. 20 characters decodes to 15 bytes. Under another secret,
  // decryption yields a block whose marker no longer matches.
  struct Case {
    const char* what;
    std::string ref;
    std::string error;  // a prefix of the message
  } cases[] = {
      {"empty", "", "empty ref"},
      {"blanks", "   ", "empty ref"},
      {"21 characters", good.substr(0, 21), "illegal base64 data"},
      {"character outside the alphabet", good.substr(0, 21) + "+", "illegal base64 data"},
      {"padding", good.substr(0, 20) + "==", "illegal base64 data"},
      {"20 characters (15 bytes)", good.substr(0, 20), "bad ref length"},
      {"23 characters (17 bytes)", good + "A", "bad ref length"},
      {"another marker", hand_made_ref("fixed-secret", wrong_marker, 5), "bad ref magic"},
      {"another secret", hand_made_ref("other-secret", kMarker, 5), "bad ref magic"},
      {"id 0", hand_made_ref("fixed-secret", kMarker, 0), "bad id"},
      {"negative id", hand_made_ref("fixed-secret", kMarker, -3), "bad id"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSiteRef(c.ref);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.what << ": " << r.error().message;
  }
}

TEST_F(SiteRefTest, AttachAddsTheReferenceOnlyForRealIds) {
  // The id may be an int64 or a text of digits. A zero id, a text with other characters, or no id
  // at all adds no site_ref key.
  db::Row ok{{"id", int64_t{12}}, {"name", "a"}};
  AttachSiteRef(ok);
  EXPECT_EQ(db::toStr(ok["site_ref"]), *EncodeSiteRef(12));
  db::Row text_id{{"id", "12"}};
  AttachSiteRef(text_id);
  EXPECT_EQ(db::toStr(text_id["site_ref"]), *EncodeSiteRef(12));
  for (db::Row r : {db::Row{{"id", int64_t{0}}}, db::Row{{"id", "12a"}}, db::Row{{"name", "x"}}}) {
    AttachSiteRef(r);
    EXPECT_FALSE(r.has("site_ref"));
  }
}

TEST(SiteRefIdReader, CoerceMapInt64) {
  // The cases show the reader's rules. An unsigned value above the int64 range clamps to the int64
  // maximum. Floating values truncate toward zero. Text and Bytes count only when they are plain
  // digits, so a sign, blank or decimal point gives 0. Null and DateTime also give 0.
  struct Case {
    db::Value v;
    int64_t want;
  } cases[] = {
      {int64_t{42}, 42},
      {uint64_t{42}, 42},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max()},
      {3.9, 3},
      {-3.9, -3},
      {2.5f, 2},
      {"123", 123},
      {"", 0},
      {"+1", 0},
      {"-1", 0},
      {" 1", 0},
      {"1.0", 0},
      {db::Bytes{"77"}, 77},
      {db::Value(), 0},
      {db::DateTime{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(coerceMapInt64(c.v), c.want) << db::toStr(c.v);
}

TEST(SiteRefSecret, GeneratedOnceAndSaved) {
  test::TempDir dir;
  // The config has no secret, so the first EncodeSiteRef must create one.
  load_config(dir, R"({"name":"x"})");
  constexpr int kThreads = 8;
  std::vector<std::string> refs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&refs, i] { refs[i] = EncodeSiteRef(3).value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& r : refs) EXPECT_EQ(r, refs[0]) << "concurrent first uses agree on one secret";
  ASSERT_FALSE(refs[0].empty());

  std::string secret = core::GetConfig()->app.site_url_secret;
  EXPECT_GE(secret.size(), 32u);
  auto file = util::read_file(dir.path() / "config.json");
  ASSERT_TRUE(file.has_value());
  auto saved = util::json_parse(*file);
  ASSERT_TRUE(saved.has_value());
  // The winning secret is written to the config file under app.site_url_secret, and references
  // made from it match the hand-built ones.
  EXPECT_EQ((*saved)["app"]["site_url_secret"], secret) << "the secret is saved to the file";
  EXPECT_EQ(hand_made_ref(secret, kMarker, 3), refs[0]);

  // Reloading the saved file keeps every reference valid; a new secret makes them undecodable.
  ASSERT_TRUE(core::LoadConfig((dir.path() / "config.json").string()).has_value());
  EXPECT_EQ(DecodeSiteRef(refs[0]).value_or(0), 3);
  // Replacing the secret makes the old reference fail its marker check.
  load_config(dir, R"({"site_url_secret":"rotated"})");
  EXPECT_FALSE(DecodeSiteRef(refs[0]).has_value());
}

}  // namespace
}  // namespace zb::sites
