/*
 * Keeps captcha codes in memory under random keys, guarded by one mutex. Four records stay in
 * step: store_ maps a key to its entry, by_expiry_ orders keys by expiry, by_block_ keeps each
 * client block's keys oldest first, and shares_ counts codes per block and per prefix. Set sweeps
 * expired codes, applies the per-client cap, then evicts the oldest code of the heaviest holder;
 * erase_locked is the single place all four are unlinked. take hands out a live code once, and a
 * detached thread sweeps on a timer.
 */
#include "accounts/captcha.h"

#include <thread>

#include "util/crypto.h"
#include "util/ipnet.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::accounts {

// A zero cap or prefix cap becomes 1; a per-client cap of 0 is kept, so Set then refuses every
// code.
CaptchaStore::CaptchaStore(size_t cap, Clock now, size_t per_client_cap, size_t per_prefix_cap)
    : cap_(cap ? cap : 1),
      per_client_cap_(per_client_cap),
      per_prefix_cap_(per_prefix_cap ? per_prefix_cap : 1),
      now_(std::move(now)) {}

bool CaptchaStore::Set(const std::string& key, const std::string& code, std::chrono::seconds lifetime,
                       std::string_view client) {
  std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  sweep_locked(now);  // only what has expired: the index is in expiry order
  util::ClientKey who = util::client_key(client);
  auto it = store_.find(key);
  size_t holds = shares_.of_block(who.block);
  // Replacing one's own key does not count against the cap: with a cap of 3 and 3 codes held, one
  // of them this key, holds drops to 2 and the replacement is allowed.
  if (it != store_.end() && it->second.block->client.block == who.block) --holds;  // the code it replaces
  if (holds >= per_client_cap_) return false;
  // The old code goes before eviction so that it is not counted in the prefix share or the store
  // size.
  if (it != store_.end()) erase_locked(it);
  // Room for the new code comes from whoever holds the most, within the prefix and in all.
  if (shares_.of_prefix(who.prefix) >= per_prefix_cap_) give_way_locked(shares_.heaviest_block(who.prefix));
  // Each check evicts at most one code, the chosen block's oldest (the front of its list).
  if (store_.size() >= cap_) give_way_locked(shares_.heaviest().block);

  const TimePoint expires = now + lifetime;
  // The indexes point at the key inside store_, so the entry is placed first and its links are
  // filled in after.
  auto [placed, _] = store_.emplace(key, Entry{CaptchaData{code, expires}, {}, nullptr, {}});
  const std::string* k = &placed->first;
  Entry& e = placed->second;
  e.expiry = by_expiry_.emplace(expires, k);
  // shares_ reads who before the move below empties it.
  shares_.add(who);
  auto [mine, made] = by_block_.try_emplace(who.block);
  if (made) mine->second.client = std::move(who);
  e.block = &mine->second;
  // The stored list position lets erase_locked unlink the key directly; appending keeps the oldest
  // code at the front.
  e.place = e.block->keys.insert(e.block->keys.end(), k);
  return true;
}

void CaptchaStore::give_way_locked(const std::string& block) {
  auto it = by_block_.find(block);
  if (it == by_block_.end() || it->second.keys.empty()) return;
  erase_locked(store_.find(*it->second.keys.front()));
}

void CaptchaStore::erase_locked(Store::iterator it) {
  Entry& e = it->second;
  by_expiry_.erase(e.expiry);
  shares_.remove(e.block->client);
  e.block->keys.erase(e.place);
  // The block record goes with its last key; the entry itself is erased last, since e lives inside
  // it.
  if (e.block->keys.empty()) by_block_.erase(by_block_.find(e.block->client.block));
  store_.erase(it);
}

std::optional<std::string> CaptchaStore::lookup_locked(const std::string& key, TimePoint now) {
  auto it = store_.find(key);
  if (it == store_.end()) return std::nullopt;
  // The check is strictly later, so a code is still valid at its exact expiry time.
  if (now > it->second.data.ExpiresAt) {
    erase_locked(it);
    return std::nullopt;
  }
  return it->second.data.Code;
}

std::optional<std::string> CaptchaStore::Get(const std::string& key) {
  std::lock_guard lock(mutex_);
  return lookup_locked(key, now_());
}

void CaptchaStore::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = store_.find(key); it != store_.end()) erase_locked(it);
}

std::optional<std::string> CaptchaStore::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto code = lookup_locked(key, now_());
  // The same lock is held throughout, so the entry found by lookup is still there to erase.
  if (code) erase_locked(store_.find(key));
  return code;
}

size_t CaptchaStore::sweep_locked(TimePoint now) {
  size_t n = 0;
  // The index is in expiry order, so the sweep stops at the first code that has not yet expired.
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    erase_locked(store_.find(*by_expiry_.begin()->second));
    ++n;
  }
  return n;
}

size_t CaptchaStore::sweep_expired() {
  std::lock_guard lock(mutex_);
  return sweep_locked(now_());
}

size_t CaptchaStore::size() {
  std::lock_guard lock(mutex_);
  return store_.size();
}

void CaptchaStore::cleanup() {
  for (;;) {
    // Sleeps before sweeping, so the first sweep comes one interval after start.
    std::this_thread::sleep_for(kCaptchaSweepInterval);
    util::run_logged("[captcha] sweeper", [this] { sweep_expired(); });
  }
}

CaptchaStore& GetCaptchaStore() {
  // Made once and never destroyed: the sweeper runs until the process ends.
  static CaptchaStore* store = [] {
    auto* s = new CaptchaStore();
    std::thread([s] { s->cleanup(); }).detach();
    return s;
  }();
  return *store;
}

Result<std::string> NewCaptchaKey() {
  auto key = util::random_hex(16);
  if (!key) return fail_wrap("captcha key", key.error());
  return key;
}

Result<std::string> GenerateCaptchaCode(int length) {
  // A length below 1 becomes 4: length 0 gives 4 random bytes, and so 4 characters.
  if (length < 1) length = 4;
  auto bytes = util::random_bytes(static_cast<size_t>(length));
  if (!bytes) return fail_wrap("captcha code", bytes.error());
  // The alphabet has 32 characters, so the low five bits of a byte pick one uniformly.
  static_assert(kCaptchaAlphabet.size() == 32);
  std::string code;
  code.reserve(bytes->size());
  // 256 is a multiple of 32, so each character is equally likely: byte 229 gives 229 & 31 = 5,
  // kCaptchaAlphabet[5].
  for (unsigned char b : *bytes) code.push_back(kCaptchaAlphabet[b & 31]);
  return code;
}

bool VerifyAndConsumeCaptcha(CaptchaStore& store, std::string_view key, std::string_view answer) {
  std::string k = util::trim(key);
  // The answer is upper-cased and also compared case-insensitively, and surrounding blanks do not
  // matter.
  std::string a = util::to_upper(util::trim(answer));
  if (k.empty() || a.empty()) return false;
  auto code = store.take(k);
  return code && util::iequals(*code, a);
}

bool VerifyAndConsumeCaptcha(std::string_view key, std::string_view answer) {
  return VerifyAndConsumeCaptcha(GetCaptchaStore(), key, answer);
}

}  // namespace zb::accounts
