#include "http/client_share.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zb::http {

// A client block or a wider network. Connections are counted under the table's lock; the rest
// changes on the connections' threads.
struct ClientShare::Node {
  std::string key;
  std::shared_ptr<Node> network;  // a block's network; null for a network
  std::atomic<size_t> idle{0};    // a block's connections waiting for a request with nothing of it read
  std::atomic<size_t> owed{0};    // ... of those, asked to close and not yet closing
  std::atomic<size_t> bytes{0};   // request memory held

  util::ClientKey client() const { return {key, network->key}; }
  // Idle connections that are not yet asked to close (the two counts move apart for a moment).
  size_t spare() const {
    size_t i = idle.load(std::memory_order_relaxed), o = owed.load(std::memory_order_relaxed);
    return i > o ? i - o : 0;
  }
};

namespace {

using Node = ClientShare::Node;

bool take_within(std::atomic<size_t>& used, size_t n, size_t limit) {
  size_t cur = used.load(std::memory_order_relaxed);
  do {
    if (cur > limit || n > limit - cur) return false;
  } while (!used.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

// Takes one from a count that is above zero.
bool take_one(std::atomic<size_t>& count) {
  size_t cur = count.load(std::memory_order_relaxed);
  do {
    if (cur == 0) return false;
  } while (!count.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed));
  return true;
}

}  // namespace

std::optional<util::IPAddr> peer_address(const sockaddr_storage& ss) {
  util::IPAddr a;
  if (ss.ss_family == AF_INET) {
    a.v4 = true;
    std::memcpy(a.b.data(), &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, 4);
    return a;
  }
  if (ss.ss_family != AF_INET6) return std::nullopt;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&in6)) {
    a.v4 = true;
    std::memcpy(a.b.data(), in6.s6_addr + 12, 4);
  } else {
    std::memcpy(a.b.data(), in6.s6_addr, 16);
  }
  return a;
}

ClientShare::ClientShare(ClientShare&& o) noexcept
    : table_(o.table_), block_(std::move(o.block_)), idle_(o.idle_), shedding_(o.shedding_) {
  o.table_ = nullptr;
  o.idle_ = o.shedding_ = false;
}

ClientShare::~ClientShare() {
  if (table_) table_->release(*this);
}

void ClientShare::set_idle(bool idle) {
  if (!block_ || idle == idle_) return;
  idle_ = idle;
  if (idle)
    block_->idle.fetch_add(1, std::memory_order_relaxed);
  else
    block_->idle.fetch_sub(1, std::memory_order_relaxed);
}

bool ClientShare::claim_shed() {
  if (!block_ || !idle_ || shedding_ || !take_one(block_->owed)) return false;
  shedding_ = true;
  return true;
}

util::ClientKey ClientShare::key() const {
  return block_ ? block_->client() : util::ClientKey{};
}

bool ClientShare::take_bytes(size_t n) {
  if (!block_) return true;
  if (!take_within(block_->bytes, n, table_->limits_.block_bytes)) return false;
  if (take_within(block_->network->bytes, n, table_->limits_.network_bytes)) return true;
  block_->bytes.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void ClientShare::give_bytes(size_t n) {
  if (!block_) return;
  block_->bytes.fetch_sub(n, std::memory_order_relaxed);
  block_->network->bytes.fetch_sub(n, std::memory_order_relaxed);
}

size_t ClientShare::network_bytes() const {
  return block_ ? block_->network->bytes.load(std::memory_order_relaxed) : 0;
}

ClientTable::ClientTable(ClientLimits limits, std::function<bool(const util::IPAddr&)> shared_peer)
    : limits_(limits), shared_peer_(std::move(shared_peer)) {}

std::shared_ptr<Node> ClientTable::node(const std::string& key, std::shared_ptr<Node> network) {
  auto& map = network ? blocks_ : networks_;
  auto& slot = map[key];
  if (!slot) {
    slot = std::make_shared<Node>();
    slot->key = key;
    slot->network = std::move(network);
  }
  return slot;
}

Node* ClientTable::heaviest_idle(const std::string& network) const {
  auto spares = [this](const std::string& block) {
    auto it = blocks_.find(block);
    return it != blocks_.end() && it->second->spare() > 0;
  };
  util::ClientKey k = connections_.heaviest_where(spares, network);
  return k.block.empty() ? nullptr : blocks_.at(k.block).get();
}

size_t ClientTable::connections(const Node& n) const {
  return n.network ? connections_.of_block(n.key) : connections_.of_prefix(n.key);
}

bool ClientTable::owe(Node& block) {
  if (block.spare() == 0) return false;
  block.owed.fetch_add(1, std::memory_order_relaxed);
  owed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Drops the nodes of a client that holds no connection any more.
void ClientTable::forget(const util::ClientKey& k) {
  if (connections_.of_block(k.block) == 0) blocks_.erase(k.block);
  if (connections_.of_prefix(k.prefix) == 0) networks_.erase(k.prefix);
}

std::optional<ClientShare> ClientTable::admit(const util::IPAddr& peer, size_t open, size_t max) {
  const bool full = open >= max + owed();
  const bool shared = shared_peer_ && shared_peer_(peer);
  std::lock_guard lock(mu_);
  ClientShare s;
  if (shared) {  // lighter than any block
    if (full) {
      Node* victim = heaviest_idle();
      if (!victim || !owe(*victim)) return std::nullopt;
    }
    s.table_ = this;
    return s;
  }
  const util::ClientKey key = util::client_key(peer);
  std::shared_ptr<Node> net = node(key.prefix, nullptr);
  std::shared_ptr<Node> block = node(key.block, net);
  const size_t block_n = connections(*block), net_n = connections(*net);
  // A block at its bound is refused; past a network's or the server's bound, the heaviest block
  // gives way to a lighter newcomer.
  Node* victim = nullptr;
  bool make_room = true;
  if (block_n >= limits_.block_connections) {
    // refused
  } else if (net_n >= limits_.network_connections) {
    victim = heaviest_idle(net->key);
  } else if (full) {
    victim = heaviest_idle();
    if (victim && victim->network != net && connections(*victim->network) <= net_n + 1) victim = nullptr;
  } else {
    make_room = false;
  }
  if (victim && victim->network == net && connections(*victim) <= block_n + 1) victim = nullptr;
  if (make_room && (!victim || !owe(*victim))) {
    forget(key);
    return std::nullopt;
  }
  connections_.add(key);
  s.table_ = this;
  s.block_ = std::move(block);
  s.set_idle(true);  // nothing of a request has come yet
  return s;
}

void ClientTable::release(ClientShare& s) {
  s.set_idle(false);
  if (!s.block_) return;
  Node& block = *s.block_;
  const util::ClientKey key = block.client();
  std::lock_guard lock(mu_);
  // A closing connection pays what its block owes, whether it was asked to close or not.
  if (s.shedding_ || take_one(block.owed)) owed_.fetch_sub(1, std::memory_order_relaxed);
  s.block_.reset();
  connections_.remove(key);
  forget(key);
}

}  // namespace zb::http
