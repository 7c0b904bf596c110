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
  size_t connections = 0;
  std::atomic<size_t> idle{0};   // connections waiting for a request with nothing of it read
  std::atomic<size_t> owed{0};   // idle connections asked to close and not yet closing
  std::atomic<size_t> bytes{0};  // request memory held

  // Idle connections that are not yet asked to close (the two counts move apart for a moment).
  size_t spare() const {
    size_t i = idle.load(std::memory_order_relaxed), o = owed.load(std::memory_order_relaxed);
    return i > o ? i - o : 0;
  }
};

namespace {

using Node = ClientShare::Node;

// The block's and the network's keys: the family and the leading bytes that make them.
std::string key_of(const util::IPAddr& a, bool network) {
  size_t n = a.v4 ? (network ? 3 : 4) : (network ? 6 : 8);
  std::string key(1, a.v4 ? '4' : '6');
  key.append(reinterpret_cast<const char*>(a.b.data()), n);
  return key;
}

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
  for (Node* n : {block_.get(), block_->network.get()}) {
    if (idle)
      n->idle.fetch_add(1, std::memory_order_relaxed);
    else
      n->idle.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool ClientShare::claim_shed() {
  if (!block_ || !idle_ || shedding_ || !take_one(block_->owed)) return false;
  block_->network->owed.fetch_sub(1, std::memory_order_relaxed);
  shedding_ = true;
  return true;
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

ClientShares::ClientShares(ClientLimits limits, std::function<bool(const util::IPAddr&)> shared_peer)
    : limits_(limits), shared_peer_(std::move(shared_peer)) {}

std::shared_ptr<Node> ClientShares::node(const std::string& key, std::shared_ptr<Node> network) {
  auto& map = network ? blocks_ : networks_;
  auto& slot = map[key];
  if (!slot) {
    slot = std::make_shared<Node>();
    slot->key = key;
    slot->network = std::move(network);
  }
  return slot;
}

// The block of the network (or of all when none is given) with the most connections among those
// with an idle connection to spare.
Node* ClientShares::heaviest_block(Node* network) const {
  Node* best = nullptr;
  for (const auto& [key, b] : blocks_)
    if ((!network || b->network.get() == network) && b->spare() > 0 &&
        (!best || b->connections > best->connections))
      best = b.get();
  return best;
}

Node* ClientShares::heaviest_network() const {
  Node* best = nullptr;
  for (const auto& [key, n] : networks_)
    if (n->spare() > 0 && (!best || n->connections > best->connections)) best = n.get();
  return best;
}

bool ClientShares::owe(Node& block) {
  if (block.spare() == 0) return false;
  block.owed.fetch_add(1, std::memory_order_relaxed);
  block.network->owed.fetch_add(1, std::memory_order_relaxed);
  owed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<ClientShare> ClientShares::admit(const util::IPAddr& peer, size_t open, size_t max) {
  const bool full = open >= max + owed();
  const bool shared = shared_peer_ && shared_peer_(peer);
  std::lock_guard lock(mu_);
  ClientShare s;
  if (shared) {  // lighter than any block
    if (full) {
      Node* net = heaviest_network();
      Node* victim = net ? heaviest_block(net) : nullptr;
      if (!victim || !owe(*victim)) return std::nullopt;
    }
    s.table_ = this;
    return s;
  }
  std::shared_ptr<Node> net = node(key_of(peer, true), nullptr);
  std::shared_ptr<Node> block = node(key_of(peer, false), net);
  // A block at its bound is refused; past a network's or the server's bound, the heaviest block
  // gives way to a lighter newcomer.
  Node* victim = nullptr;
  bool make_room = true;
  if (block->connections >= limits_.block_connections) {
    // refused
  } else if (net->connections >= limits_.network_connections) {
    victim = heaviest_block(net.get());
  } else if (full) {
    Node* heavy_net = heaviest_network();
    victim = heavy_net ? heaviest_block(heavy_net) : nullptr;
    if (victim && victim->network != net && victim->network->connections <= net->connections + 1)
      victim = nullptr;
  } else {
    make_room = false;
  }
  if (victim && victim->network == net && victim->connections <= block->connections + 1) victim = nullptr;
  if (make_room && (!victim || !owe(*victim))) {
    if (block->connections == 0) blocks_.erase(block->key);
    if (net->connections == 0) networks_.erase(net->key);
    return std::nullopt;
  }
  ++block->connections;
  ++net->connections;
  s.table_ = this;
  s.block_ = std::move(block);
  s.set_idle(true);  // nothing of a request has come yet
  return s;
}

void ClientShares::release(ClientShare& s) {
  s.set_idle(false);
  if (!s.block_) return;
  Node& block = *s.block_;
  Node& net = *block.network;
  std::lock_guard lock(mu_);
  // A closing connection pays what its block owes, whether it was asked to close or not.
  if (s.shedding_ || take_one(block.owed)) {
    if (!s.shedding_) net.owed.fetch_sub(1, std::memory_order_relaxed);
    owed_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (--block.connections == 0) blocks_.erase(block.key);
  if (--net.connections == 0) networks_.erase(net.key);
}

}  // namespace zb::http
