#include "accounts/captcha.h"

#include <thread>

#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::accounts {

namespace {

// While the store is full, expired codes are dropped at most once a second, so a flood does not
// turn every refused request into a full scan.
constexpr std::chrono::seconds kFullSweepSpacing{1};

}  // namespace

CaptchaStore::CaptchaStore(size_t cap, Clock now) : cap_(cap), now_(std::move(now)) {}

bool CaptchaStore::Set(const std::string& key, const std::string& code, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  auto now = now_();
  auto it = store_.find(key);
  if (it == store_.end() && store_.size() >= cap_) {
    if (now - last_full_sweep_ >= kFullSweepSpacing) {
      last_full_sweep_ = now;
      sweep_locked(now);
    }
    if (store_.size() >= cap_) return false;
  }
  store_.insert_or_assign(key, CaptchaData{code, now + lifetime});
  return true;
}

std::optional<std::string> CaptchaStore::lookup_locked(const std::string& key,
                                                       std::chrono::steady_clock::time_point now) {
  auto it = store_.find(key);
  if (it == store_.end()) return std::nullopt;
  if (now > it->second.ExpiresAt) {
    store_.erase(it);
    return std::nullopt;
  }
  return it->second.Code;
}

std::optional<std::string> CaptchaStore::Get(const std::string& key) {
  std::lock_guard lock(mutex_);
  return lookup_locked(key, now_());
}

void CaptchaStore::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  store_.erase(key);
}

std::optional<std::string> CaptchaStore::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto code = lookup_locked(key, now_());
  if (code) store_.erase(key);
  return code;
}

size_t CaptchaStore::sweep_locked(std::chrono::steady_clock::time_point now) {
  return std::erase_if(store_, [now](const auto& entry) { return entry.second.ExpiresAt < now; });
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
