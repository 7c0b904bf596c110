#include "accounts/password.h"

#include <crypt.h>

#include <memory>
#include <optional>

#include "util/crypto.h"
#include "util/log.h"

namespace zb::accounts {

namespace {

constexpr size_t kSaltBytes = 16;

// crypt_r with its own work area (too large for the stack); nothing when libxcrypt refuses.
std::optional<std::string> runCrypt(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (!out || out[0] != '$') return std::nullopt;
  return std::string(out);
}

}  // namespace

bool IsBcryptHash(std::string_view h) {
  return h.size() == 60 && (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

bool BcryptAccepts(std::string_view password) {
  return password.size() <= kBcryptMaxBytes && password.find('\0') == std::string_view::npos;
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) return fail("bcrypt: password longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) return fail("bcrypt: password contains a NUL byte");
  auto salt = util::random_bytes(kSaltBytes);
  if (!salt) return fail_wrap("bcrypt salt", salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, salt->data(), static_cast<int>(salt->size()), setting,
                        sizeof setting))
    return fail("bcrypt: crypt_gensalt_rn failed");
  auto hash = runCrypt(password, setting);
  if (!hash || !IsBcryptHash(*hash)) return fail("bcrypt: crypt_r failed");
  return *hash;
}

bool CheckPassword(std::string_view stored_hash, std::string_view password) {
  if (!IsBcryptHash(stored_hash) || password.empty() || !BcryptAccepts(password)) return false;
  auto hash = runCrypt(password, std::string(stored_hash));
  return hash && util::constant_time_equal(*hash, stored_hash);
}

void DummyPasswordCheck(std::string_view password) {
  static const std::string dummy = [] {
    auto seed = util::random_hex(16);
    auto h = seed ? HashPassword(*seed) : Result<std::string>(std::unexpected(seed.error()));
    if (!h) {
      util::logf("warn: dummy password hash: %v", h.error().message);
      return std::string();
    }
    return *h;
  }();
  if (dummy.empty()) return;
  std::string_view pw = BcryptAccepts(password) ? password : std::string_view("x");
  (void)CheckPassword(dummy, pw.empty() ? std::string_view("x") : pw);
}

}  // namespace zb::accounts
