#pragma once
// The captcha of the sign-in, registration and forgotten-password forms.
//
// `GET /api/captcha` issues a random key and a four-character code drawn as a 160 x 60 PNG data
// URL. The code lives in process memory for 300 seconds and can be checked exactly once: the
// check consumes it whether the answer is right or wrong. Codes never contain 2, 5, I or O.
//
// The store is made on first use; from then on a background task sweeps expired codes every
// 300 seconds. It is bounded so that a flood cannot grow memory and no client, however many
// addresses it has, can take the room of everyone else (util::ClientShares):
// - a client block (an IPv4 address, an IPv6 /64) holds at most kCaptchaPerClientCap live codes;
//   a code over that is refused and `GET /api/captcha` answers 429;
// - a wider prefix (an IPv4 /24, an IPv6 /48) holds at most kCaptchaPerPrefixCap: a new code of
//   a full prefix takes the place of the oldest code of the prefix's heaviest block;
// - the store holds at most kCaptchaStoreCap: a new code of a full store takes the place of the
//   oldest code of the heaviest block of the heaviest prefix.
// So a visitor who holds no more than anyone else always gets a code, and the codes a flood
// pushes out are its own. A failing random source is an error (500), never a key made from the
// clock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/client_shares.h"
#include "util/error.h"

namespace zb::accounts {

inline constexpr std::string_view kCaptchaAlphabet = "01346789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::chrono::seconds kCaptchaLifetime{300};
inline constexpr std::chrono::seconds kCaptchaSweepInterval{300};
inline constexpr size_t kCaptchaStoreCap = 100000;
inline constexpr size_t kCaptchaPerClientCap = 64;
inline constexpr size_t kCaptchaPerPrefixCap = 1024;

struct CaptchaData {
  std::string Code;
  std::chrono::steady_clock::time_point ExpiresAt;
};

class CaptchaStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit CaptchaStore(size_t cap = kCaptchaStoreCap, Clock now = std::chrono::steady_clock::now,
                        size_t per_client_cap = kCaptchaPerClientCap,
                        size_t per_prefix_cap = kCaptchaPerPrefixCap);

  // Stores the code until now + lifetime for the client (an address text), replacing an entry
  // of that key. False only when, after dropping the expired codes, the client's block already
  // holds per_client_cap live codes besides the one replaced; a full prefix or store makes room
  // as the header says.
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
  struct Block {  // the codes of one client block
    util::ClientKey client;
    std::list<const std::string*> keys;  // the oldest first
  };
  struct Entry {
    CaptchaData data;
    std::multimap<TimePoint, const std::string*>::iterator expiry;
    Block* block;
    std::list<const std::string*>::iterator place;  // in the block's keys
  };
  using Store = std::unordered_map<std::string, Entry>;
  std::optional<std::string> lookup_locked(const std::string& key, TimePoint now);
  void erase_locked(Store::iterator it);
  size_t sweep_locked(TimePoint now);
  // Drops the oldest code of the block.
  void give_way_locked(const std::string& block);

  std::mutex mutex_;
  Store store_;                                             // the key strings live here
  std::multimap<TimePoint, const std::string*> by_expiry_;  // soonest expiry first
  std::unordered_map<std::string, Block> by_block_;         // blocks that hold codes
  util::ClientShares shares_;
  size_t cap_;
  size_t per_client_cap_;
  size_t per_prefix_cap_;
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
