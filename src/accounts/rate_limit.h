#pragma once
// The attempt limiter of the sign-in, registration, forgotten-password and password-change
// forms: per key a sliding window of attempt times. An attempt over the limit is refused and not
// recorded, so a client that keeps trying is let in again as soon as its oldest attempt leaves
// the window.
//
// The client forms count a client twice (clientRateAllow): per client block (an IPv4 address,
// an IPv6 /64, util::client_block), so that the addresses of one subscriber share one count, and
// per wider prefix (an IPv4 /24, an IPv6 /48) with kPrefixAttemptFactor times the limit, so that
// the many blocks of one network do not each start afresh. The forms look first
// (`clientRateFull`, which records nothing) and record an attempt only once it has passed the
// captcha, so requests without a solved captcha cannot fill the map.
//
// The map is bounded: keys whose attempts have all left their window are swept once a minute; a
// prefix holds at most kAttemptKeysPerPrefix keys and the map kAttemptLimiterCap, and at either
// bound the key used longest ago of that prefix, or of the prefix that holds the most keys,
// gives way to a new one. So a flood of new keys from one network pushes out only its own.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/client_shares.h"

namespace zb::accounts {

inline constexpr size_t kAttemptLimiterCap = 100000;
inline constexpr size_t kAttemptKeysPerPrefix = 1024;
inline constexpr size_t kPrefixAttemptFactor = 8;

class AttemptLimiter {
 public:
  explicit AttemptLimiter(size_t cap = kAttemptLimiterCap, size_t per_prefix_cap = kAttemptKeysPerPrefix)
      : cap_(cap ? cap : 1), per_prefix_cap_(per_prefix_cap ? per_prefix_cap : 1) {}

  // now and window in Unix seconds. True when the attempt is allowed; it is then recorded. The
  // key's entry counts toward the owner's prefix (owner: an address text; "" for keys of no
  // client, such as an account's, which are bounded by the map's cap alone).
  bool allow(const std::string& key, size_t limit, int64_t window, int64_t now, std::string_view owner = "");
  // Whether an attempt now would be refused; records nothing and makes no entry.
  bool full(const std::string& key, size_t limit, int64_t window, int64_t now);
  // An attempt of the form by the client (an address text), counted per client block with the
  // limit and per prefix with kPrefixAttemptFactor times it: true when both allow it; it is then
  // recorded in both.
  bool allow_client(std::string_view form, std::string_view client, size_t limit, int64_t window,
                    int64_t now);
  bool full_client(std::string_view form, std::string_view client, size_t limit, int64_t window, int64_t now);
  size_t size();

 private:
  using Uses = std::list<const std::string*>;  // keys of a prefix, the one used longest ago first
  struct Entry {
    std::deque<int64_t> stamps;
    int64_t window = 0;
    util::ClientKey owner;
    Uses::iterator use;  // place in its prefix's uses
  };
  using Keys = std::unordered_map<std::string, Entry>;
  Keys::iterator entry_locked(const std::string& key, int64_t window, int64_t now, std::string_view owner);
  bool full_locked(const std::string& key, size_t limit, int64_t window, int64_t now);
  void erase_locked(Keys::iterator it);
  void give_way_locked(const std::string& prefix);
  void sweep_locked(int64_t now);

  std::mutex mu_;
  Keys keys_;
  std::unordered_map<std::string, Uses> uses_;  // per prefix
  util::ClientShares shares_;                   // keys per block and prefix
  size_t cap_;
  size_t per_prefix_cap_;
  int64_t next_sweep_ = 0;
};

// The process-wide limiter at the current time, for keys of no client (an account): true when
// the attempt is allowed (and recorded).
bool authRateAllow(const std::string& key, size_t limit, int64_t window_seconds);
// The process-wide limiter at the current time, per client block and prefix of the client
// address (AttemptLimiter::allow_client, full_client).
bool clientRateAllow(std::string_view form, std::string_view client, size_t limit, int64_t window_seconds);
bool clientRateFull(std::string_view form, std::string_view client, size_t limit, int64_t window_seconds);

}  // namespace zb::accounts
