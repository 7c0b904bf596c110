/*
 * Turns site ids into references and back, and keeps the secret their key comes from. The key is
 * the first 16 characters of a SHA-256 digest of a fixed text followed by site_ref_secret(). The
 * secret is read from the config, or else generated once under a lock and saved. Encoding packs a
 * marker and the id into one block and encrypts it with AES-128 ECB. Decoding reverses this and
 * checks the length, the marker and the sign. coerceMapInt64 reads row ids of any stored type for
 * AttachSiteRef.
 */
#include "sites/site_ref.h"

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "core/config.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::sites {

namespace {

// Fixed once references are in use: changing either makes every reference undecodable.
constexpr unsigned char kMarker[2] = {0x5A, 0x42};
constexpr std::string_view kKeyText = "zembrite site reference v1";
// The key text's length is pinned at compile time.
static_assert(kKeyText.size() == 26);

constexpr size_t kBlock = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Every encode and decode derives the key again, so a change to the saved secret takes effect at
// once.
Result<std::string> derive_key() {
  auto secret = site_ref_secret();
  if (!secret) return std::unexpected(secret.error());
  std::string digest = util::sha256(std::string(kKeyText) + *secret);
  return digest.substr(0, 16);
}

// One AES-128 block, no chaining, no padding.
Result<std::string> crypt_block(const std::string& key, std::string_view in, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail("cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // With ECB there is no IV, so the same id always gives the same reference.
  int ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0);
  // With padding off, the input must be a whole block, or the final step fails.
  if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return fail("cipher init");
  // The buffer has room for two blocks, which is more than one block's output needs.
  unsigned char out[kBlock * 2];
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1)
    return fail("cipher");
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n + tail));
}

}  // namespace

// The fast path reads the config without locking.
Result<std::string> site_ref_secret() {
  core::ConfigPtr cfg = core::GetConfig();
  if (!cfg) return fail("site ref secret: config not loaded");
  std::string secret = util::trim(cfg->app.site_url_secret);
  if (!secret.empty()) return secret;

  static std::mutex mu;
  std::lock_guard lock(mu);
  // The config is read again under the lock, because another thread may have saved a secret while
  // this one waited.
  cfg = core::GetConfig();
  secret = cfg ? util::trim(cfg->app.site_url_secret) : "";
  if (!secret.empty()) return secret;
  auto fresh = util::random_hex(24);
  if (!fresh) return fail_wrap("site ref secret", fresh.error());
  bool generated = false;
  // The update checks the field once more inside the save. A value found there is used instead of
  // the fresh one.
  auto saved = core::UpdateAndSave([&](core::Config& c) -> Result<void> {
    std::string current = util::trim(c.app.site_url_secret);
    if (current.empty()) {
      c.app.site_url_secret = *fresh;
      generated = true;
    } else {
      secret = current;
    }
    return {};
  });
  if (!saved) return fail_wrap("site ref secret", saved.error());
  if (generated) {
    util::log_line("info: [sites] generated app.site_url_secret");
    secret = *fresh;
  }
  return secret;
}

Result<std::string> EncodeSiteRef(int64_t site_id) {
  // Non-positive ids are rejected before any key work.
  if (site_id <= 0) return fail("invalid id");
  auto key = derive_key();
  if (!key) return std::unexpected(key.error());
  // Bytes 0 and 1 hold the marker, bytes 2 to 9 the id most significant byte first, and bytes 10
  // to 15 stay zero.
  std::string block(kBlock, '\0');
  block[0] = static_cast<char>(kMarker[0]);
  block[1] = static_cast<char>(kMarker[1]);
  auto id = static_cast<uint64_t>(site_id);
  // For example, id 1 leaves bytes 2 to 8 at zero and sets byte 9 to 0x01.
  for (int i = 0; i < 8; ++i) block[2 + i] = static_cast<char>((id >> (56 - 8 * i)) & 0xFF);
  auto cipher = crypt_block(*key, block, true);
  if (!cipher) return std::unexpected(cipher.error());
  // The 16 cipher bytes become 22 base64url characters without padding.
  return util::base64url_encode(*cipher);
}

Result<int64_t> DecodeSiteRef(std::string_view ref) {
  std::string_view text = util::trim_view(ref);
  if (text.empty()) return fail("empty ref");
  auto raw = util::base64url_decode(text);
  if (!raw) return std::unexpected(raw.error());
  // The length is checked before any cryptography, so only 16-byte inputs are decrypted.
  if (raw->size() != kBlock) return fail("bad ref length");
  auto key = derive_key();
  if (!key) return std::unexpected(key.error());
  auto plain = crypt_block(*key, *raw, false);
  if (!plain) return std::unexpected(plain.error());
  const std::string& p = *plain;
  // A block decrypted under another key, or altered text, fails here unless its first two bytes
  // happen to match.
  if (static_cast<unsigned char>(p[0]) != kMarker[0] || static_cast<unsigned char>(p[1]) != kMarker[1])
    return fail("bad ref magic");
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<unsigned char>(p[2 + i]);
  auto signed_id = static_cast<int64_t>(id);
  // Ids with the top bit set read as negative, and those and zero are rejected, matching what
  // EncodeSiteRef accepts.
  if (signed_id <= 0) return fail("bad id");
  return signed_id;
}

int64_t coerceMapInt64(const db::Value& v) {
  // As a double this constant equals 2^63, so the >= test catches every value too large for
  // int64_t.
  constexpr double kMax = 9223372036854775807.0;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v))
    return *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(*u);
  // NaN gives 0, out-of-range values clamp to the int64_t limits, and the rest truncate toward
  // zero.
  auto fromFloat = [&](double d) -> int64_t {
    if (std::isnan(d)) return 0;
    if (d >= kMax) return std::numeric_limits<int64_t>::max();
    if (d <= -kMax) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  };
  if (const auto* d = std::get_if<double>(&v)) return fromFloat(*d);
  if (const auto* f = std::get_if<float>(&v)) return fromFloat(*f);
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&v))
    text = *s;
  else if (const auto* b = std::get_if<db::Bytes>(&v))
    text = b->data;
  else
    return 0;
  // Only text made of digits alone is parsed. For example, "42" gives 42, while "-5", " 7" and ""
  // give 0, as does a digit run that parse_int64 cannot hold.
  if (text.empty()) return 0;
  for (char c : text)
    if (!util::is_digit(c)) return 0;
  return util::parse_int64(text).value_or(0);
}

void AttachSiteRef(db::Row& row) {
  int64_t id = coerceMapInt64(row["id"]);
  // Rows without a usable id are left unchanged.
  if (id < 1) return;
  auto ref = EncodeSiteRef(id);
  // On an encoding failure the row simply has no site_ref. Callers then fall back or show an empty
  // reference.
  if (!ref) {
    util::logf("warn: [sites] site ref of %d: %v", id, ref.error().message);
    return;
  }
  row.set("site_ref", *ref);
}

}  // namespace zb::sites
