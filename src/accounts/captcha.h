#pragma once
// The captcha of the sign-in, registration and forgotten-password forms.
//
// `GET /api/captcha` issues a random key and a four-character code drawn as a 160 x 60 PNG data
// URL. The code lives in process memory for 300 seconds and can be checked exactly once: the
// check consumes it whether the answer is right or wrong. Codes never contain 2, 5, I or O.
//
// The store is made on first use; from then on a background task sweeps expired codes every
// 300 seconds. It is bounded twice, so that a flood cannot grow memory and one client cannot
// take the room of everyone else: at most kCaptchaPerClientCap live codes per client (an IPv4
// address or an IPv6 /64, util::client_block) and kCaptchaStoreCap in all. A code over either
// bound (after dropping expired codes) is refused and `GET /api/captcha` answers 429. A failing
// random source is an error (500), never a key made from the clock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/error.h"

namespace zb::accounts {

inline constexpr std::string_view kCaptchaAlphabet = "01346789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::chrono::seconds kCaptchaLifetime{300};
inline constexpr std::chrono::seconds kCaptchaSweepInterval{300};
inline constexpr size_t kCaptchaStoreCap = 100000;
inline constexpr size_t kCaptchaPerClientCap = 64;

struct CaptchaData {
  std::string Code;
  std::chrono::steady_clock::time_point ExpiresAt;
  std::string client;  // the client block the code was issued to
};

class CaptchaStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit CaptchaStore(size_t cap = kCaptchaStoreCap, Clock now = std::chrono::steady_clock::now,
                        size_t per_client_cap = kCaptchaPerClientCap);

  // Stores the code until now + lifetime for the client (its client block), replacing an entry
  // of that key. False when the key is new and, after dropping the expired codes, the store is
  // full or the client already holds per_client_cap live codes.
  bool Set(const std::string& key, const std::string& code, std::chrono::seconds lifetime,
           std::string_view client = "");
  // The code of a live entry; an expired entry met here is deleted and reported as not found.
  std::optional<std::string> Get(const std::string& key);
  void Delete(const std::string& key);
  // Get and Delete in one hold of the lock: of two takes of one key only the first sees the code.
  std::optional<std::string> take(const std::string& key);
  // One sweeper pass: deletes every entry whose expiry lies before now; returns how many.
  size_t sweep_expired();
  size_t size();
  // The sweeper loop: a pass every kCaptchaSweepInterval, for the life of the process.
  [[noreturn]] void cleanup();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    CaptchaData data;
    std::multimap<TimePoint, std::string>::iterator expiry;
  };
  std::optional<std::string> lookup_locked(const std::string& key, TimePoint now);
  void erase_locked(std::unordered_map<std::string, Entry>::iterator it);
  size_t sweep_locked(TimePoint now);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> store_;
  std::multimap<TimePoint, std::string> by_expiry_;     // keys, soonest expiry first
  std::unordered_map<std::string, size_t> per_client_;  // live codes per client block
  size_t cap_;
  size_t per_client_cap_;
  Clock now_;
};

// The process-wide store; the first call makes it and starts its sweeper.
CaptchaStore& GetCaptchaStore();

// 16 random bytes as 32 lower-case hex characters.
Result<std::string> NewCaptchaKey();
// length characters (below 1: 4), each uniform over kCaptchaAlphabet.
Result<std::string> GenerateCaptchaCode(int length);

// Trims both, upper-cases the answer; empty key or answer is false without touching the store.
// Otherwise the code is consumed and the answer compared ignoring case.
bool VerifyAndConsumeCaptcha(std::string_view key, std::string_view answer);
bool VerifyAndConsumeCaptcha(CaptchaStore& store, std::string_view key, std::string_view answer);

// The code drawn as "data:image/png;base64,...". Errors: the PNG encoder or the random source.
Result<std::string> GenerateCaptchaImage(const std::string& code);

}  // namespace zb::accounts
