/*
 * Keeps a sliding window of attempt times per key in AttemptLimiter and serves them through one
 * process-wide instance. Each public method takes mu_ and then works through the *_locked helpers.
 * entry_locked finds or creates an entry, sweeps expired entries at most once per 60 s and evicts
 * by prefix at the caps. erase_locked keeps keys_, the per-prefix uses_ lists and shares_ in step.
 */
#include "accounts/rate_limit.h"

#include <ctime>

namespace zb::accounts {

namespace {

constexpr int64_t kSweepEvery = 60;

// The stamps still inside the window.
size_t live_stamps(std::deque<int64_t>& stamps, int64_t window, int64_t now) {
  while (!stamps.empty() && stamps.front() < now - window) stamps.pop_front();
  return stamps.size();
}

AttemptLimiter& process_limiter() {
  static AttemptLimiter limiter;
  return limiter;
}

int64_t now_seconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

// The keys of a client's attempt at a form: its block's and its prefix's.
struct ClientKeys {
  std::string block, prefix;
};
ClientKeys client_keys(std::string_view form, const util::ClientKey& c) {
  std::string head(form);
  // For form "reg" the keys are "reg:" plus the block and "reg:net:" plus the prefix, so a block
  // key and a prefix key never collide.
  return {head + ":" + c.block, head + ":net:" + c.prefix};
}

}  // namespace

AttemptLimiter::Keys::iterator AttemptLimiter::entry_locked(const std::string& key, int64_t window,
                                                            int64_t now, std::string_view owner) {
  if (now >= next_sweep_) {
    sweep_locked(now);
    next_sweep_ = now + kSweepEvery;
  }
  auto it = keys_.find(key);
  if (it != keys_.end()) {
    Uses& uses = uses_[it->second.owner.prefix];
    // The existing key moves to the back of its prefix's list as the most recently used, and its
    // window becomes the caller's.
    uses.splice(uses.end(), uses, it->second.use);
    it->second.window = window;
    return it;
  }
  util::ClientKey who = util::client_key(owner);
  // The prefix's own oldest key gives way first; then, at the map cap, the oldest key of the
  // prefix holding the most keys.
  if (!who.prefix.empty() && shares_.of_prefix(who.prefix) >= per_prefix_cap_) give_way_locked(who.prefix);
  if (keys_.size() >= cap_) give_way_locked(shares_.heaviest().prefix);
  it = keys_.emplace(key, Entry{{}, window, who, {}}).first;
  Uses& uses = uses_[who.prefix];
  // The list holds a pointer to the map's key; unordered_map keeps element addresses across
  // rehashing, so the pointer stays valid until erase_locked.
  it->second.use = uses.insert(uses.end(), &it->first);
  shares_.add(who);
  return it;
}

void AttemptLimiter::erase_locked(Keys::iterator it) {
  auto uses = uses_.find(it->second.owner.prefix);
  // The list node goes before keys_.erase, since it points into the map's node.
  uses->second.erase(it->second.use);
  if (uses->second.empty()) uses_.erase(uses);
  shares_.remove(it->second.owner);
  keys_.erase(it);
}

void AttemptLimiter::give_way_locked(const std::string& prefix) {
  auto uses = uses_.find(prefix);
  if (uses == uses_.end() || uses->second.empty()) return;
  erase_locked(keys_.find(*uses->second.front()));
}

bool AttemptLimiter::allow(const std::string& key, size_t limit, int64_t window, int64_t now,
                           std::string_view owner) {
  std::lock_guard lock(mu_);
  // With a limit of 0 a new key is refused without making an entry.
  if (limit == 0 && !keys_.contains(key)) return false;
  Entry& e = entry_locked(key, window, now, owner)->second;
  if (live_stamps(e.stamps, window, now) >= limit) return false;
  e.stamps.push_back(now);
  return true;
}

bool AttemptLimiter::full_locked(const std::string& key, size_t limit, int64_t window, int64_t now) {
  auto it = keys_.find(key);
  // A key without an entry is full only when the limit is 0.
  if (it == keys_.end()) return limit == 0;
  return live_stamps(it->second.stamps, window, now) >= limit;
}

bool AttemptLimiter::full(const std::string& key, size_t limit, int64_t window, int64_t now) {
  std::lock_guard lock(mu_);
  return full_locked(key, limit, window, now);
}

bool AttemptLimiter::allow_client(std::string_view form, std::string_view client, size_t limit,
                                  int64_t window, int64_t now) {
  const util::ClientKey who = util::client_key(client);
  const ClientKeys k = client_keys(form, who);
  // For a limit of 10 the prefix allows 80 attempts in the window.
  const size_t prefix_limit = limit * kPrefixAttemptFactor;
  std::lock_guard lock(mu_);
  if (limit == 0 || full_locked(k.block, limit, window, now) ||
      full_locked(k.prefix, prefix_limit, window, now))
    return false;
  // The prefix's entry first: a full prefix then lets a block's key give way, never the entry
  // of the attempt just being counted.
  entry_locked(k.prefix, window, now, client)->second.stamps.push_back(now);
  entry_locked(k.block, window, now, client)->second.stamps.push_back(now);
  return true;
}

bool AttemptLimiter::full_client(std::string_view form, std::string_view client, size_t limit, int64_t window,
                                 int64_t now) {
  const ClientKeys k = client_keys(form, util::client_key(client));
  std::lock_guard lock(mu_);
  return full_locked(k.block, limit, window, now) ||
         full_locked(k.prefix, limit * kPrefixAttemptFactor, window, now);
}

void AttemptLimiter::sweep_locked(int64_t now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    const Entry& e = it->second;
    // next is taken before erase_locked invalidates it.
    auto next = std::next(it);
    // An entry goes once its newest stamp has left its own window, or when it has no stamps.
    if (e.stamps.empty() || e.stamps.back() < now - e.window) erase_locked(it);
    it = next;
  }
}

size_t AttemptLimiter::size() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

bool authRateAllow(const std::string& key, size_t limit, int64_t window_seconds) {
  return process_limiter().allow(key, limit, window_seconds, now_seconds());
}

bool clientRateAllow(std::string_view form, std::string_view client, size_t limit, int64_t window_seconds) {
  return process_limiter().allow_client(form, client, limit, window_seconds, now_seconds());
}

bool clientRateFull(std::string_view form, std::string_view client, size_t limit, int64_t window_seconds) {
  return process_limiter().full_client(form, client, limit, window_seconds, now_seconds());
}

}  // namespace zb::accounts
