#include "accounts/captcha.h"

#include <thread>

#include "util/crypto.h"
#include "util/ipnet.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::accounts {

CaptchaStore::CaptchaStore(size_t cap, Clock now, size_t per_client_cap)
    : cap_(cap), per_client_cap_(per_client_cap), now_(std::move(now)) {}

bool CaptchaStore::Set(const std::string& key, const std::string& code, std::chrono::seconds lifetime,
                       std::string_view client) {
  std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  sweep_locked(now);  // only what has expired: the index is in expiry order
  std::string block = util::client_block(client);
  auto it = store_.find(key);
  const bool replacing = it != store_.end();
  if (!replacing && store_.size() >= cap_) return false;
  auto held = per_client_.find(block);
  size_t holds = held == per_client_.end() ? 0 : held->second;
  if (replacing && it->second.data.client == block) --holds;  // the code it replaces
  if (holds >= per_client_cap_) return false;
  if (replacing) erase_locked(it);
  const TimePoint expires = now + lifetime;
  auto expiry = by_expiry_.emplace(expires, key);
  store_.emplace(key, Entry{CaptchaData{code, expires, block}, expiry});
  ++per_client_[std::move(block)];
  return true;
}

void CaptchaStore::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
  by_expiry_.erase(it->second.expiry);
  auto held = per_client_.find(it->second.data.client);
  if (held != per_client_.end() && --held->second == 0) per_client_.erase(held);
  store_.erase(it);
}

std::optional<std::string> CaptchaStore::lookup_locked(const std::string& key, TimePoint now) {
  auto it = store_.find(key);
  if (it == store_.end()) return std::nullopt;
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
  if (code) erase_locked(store_.find(key));
  return code;
}

size_t CaptchaStore::sweep_locked(TimePoint now) {
  size_t n = 0;
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    erase_locked(store_.find(by_expiry_.begin()->second));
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
  if (length < 1) length = 4;
  auto bytes = util::random_bytes(static_cast<size_t>(length));
  if (!bytes) return fail_wrap("captcha code", bytes.error());
  // The alphabet has 32 characters, so the low five bits of a byte pick one uniformly.
  static_assert(kCaptchaAlphabet.size() == 32);
  std::string code;
  code.reserve(bytes->size());
  for (unsigned char b : *bytes) code.push_back(kCaptchaAlphabet[b & 31]);
  return code;
}

bool VerifyAndConsumeCaptcha(CaptchaStore& store, std::string_view key, std::string_view answer) {
  std::string k = util::trim(key);
  std::string a = util::to_upper(util::trim(answer));
  if (k.empty() || a.empty()) return false;
  auto code = store.take(k);
  return code && util::iequals(*code, a);
}

bool VerifyAndConsumeCaptcha(std::string_view key, std::string_view answer) {
  return VerifyAndConsumeCaptcha(GetCaptchaStore(), key, answer);
}

}  // namespace zb::accounts
