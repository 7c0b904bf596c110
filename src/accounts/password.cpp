/*
 * Hashes and checks passwords with bcrypt through libxcrypt's crypt_gensalt_rn and crypt_r.
 * check_password counts each comparison it actually runs, and bcrypt_comparisons reads that count.
 * dummy_password_check runs check_password against a hash made once per process.
 */
#include "accounts/password.h"

#include <crypt.h>

#include <atomic>
#include <memory>
#include <optional>

#include "accounts/password_detail.h"
#include "util/crypto.h"
#include "util/log.h"

namespace zb::accounts {

namespace {

constexpr size_t kSaltBytes = 16;

std::atomic<uint64_t> comparisons{0};

// crypt_r with its own work area (too large for the stack); nothing when libxcrypt refuses.
std::optional<std::string> run_crypt(std::string_view password, const std::string& setting) {
  // crypt_data is allocated for each call, so concurrent calls share no work area.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  // A null result or one not starting with '$' is treated as a refusal.
  if (!out || out[0] != '$') return std::nullopt;
  return std::string(out);
}

}  // namespace

bool is_bcrypt_hash(std::string_view h) {
  // A bcrypt string is 60 characters: "$2b$", two cost digits and '$', then 22 salt and 31 hash
  // characters.
  return h.size() == 60 && (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

bool bcrypt_accepts(std::string_view password) {
  return password.size() <= kBcryptMaxBytes && password.find('\0') == std::string_view::npos;
}

Result<std::string> hash_password(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) return fail("bcrypt: password longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) return fail("bcrypt: password contains a NUL byte");
  auto salt = util::random_bytes(kSaltBytes);
  if (!salt) return fail_wrap("bcrypt salt", salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, salt->data(), static_cast<int>(salt->size()), setting,
                        sizeof setting))
    return fail("bcrypt: crypt_gensalt_rn failed");
  auto hash = run_crypt(password, setting);
  if (!hash || !is_bcrypt_hash(*hash)) return fail("bcrypt: crypt_r failed");
  return *hash;
}

bool check_password(std::string_view stored_hash, std::string_view password) {
  // An unusable stored value or password returns before the counter, so it runs and counts no
  // comparison.
  if (!is_bcrypt_hash(stored_hash) || password.empty() || !bcrypt_accepts(password)) return false;
  comparisons.fetch_add(1, std::memory_order_relaxed);
  auto hash = run_crypt(password, std::string(stored_hash));
  // crypt_r rehashes with the stored salt and cost, so the output equals the stored value only
  // when the password matches.
  return hash && util::constant_time_equal(*hash, stored_hash);
}

void dummy_password_check(std::string_view password) {
  // Made once by a thread-safe static initializer; if that fails it stays empty and each later
  // call returns without comparing.
  static const std::string dummy = [] {
    auto seed = util::random_hex(16);
    auto h = seed ? hash_password(*seed) : Result<std::string>(std::unexpected(seed.error()));
    if (!h) {
      util::logf("warn: dummy password hash: %v", h.error().message);
      return std::string();
    }
    return *h;
  }();
  if (dummy.empty()) return;
  // A password bcrypt would refuse, or an empty one, is replaced by "x" so check_password still
  // reaches crypt_r.
  std::string_view pw = bcrypt_accepts(password) ? password : std::string_view("x");
  (void)check_password(dummy, pw.empty() ? std::string_view("x") : pw);
}

namespace detail {

uint64_t bcrypt_comparisons() {
  return comparisons.load(std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace zb::accounts
