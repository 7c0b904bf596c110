#pragma once
// What one client may hold of the server: connections and request memory, counted per client
// block (an IPv4 address, an IPv6 /64) and per wider network (IPv4 /24, IPv6 /48), so that one
// client can slow itself but never refuse everyone else. When a bound is reached, the heaviest
// block gives way first: its idle connections (waiting for a request or still reading its head,
// or waiting for their last answer to be read) are closed to make room for a lighter newcomer. The counting
// and the choice of the heaviest are util::ClientShares', as for the application's per-client tables.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/client_shares.h"
#include "util/ipnet.h"

struct sockaddr_storage;

namespace zb::http {

struct ClientLimits {
  size_t block_connections = 0;    // open connections of one block
  size_t network_connections = 0;  // ... of one wider network
  size_t block_bytes = 0;          // request memory one block holds at once
  size_t network_bytes = 0;        // ... one wider network
};

class ClientTable;

// The address of an accepted peer (IPv4-mapped IPv6 read as IPv4); nothing for other families.
std::optional<util::IPAddr> peer_address(const sockaddr_storage& ss);

// One connection's hold on its client's counters; given back when it goes. A peer that stands
// for many clients (a trusted proxy) holds none: only the server-wide bounds count it.
class ClientShare {
 public:
  ClientShare() = default;
  ClientShare(ClientShare&& o) noexcept;
  ClientShare& operator=(ClientShare&&) = delete;
  ~ClientShare();

  // Holding no request the server has read whole: waiting for one or reading its head (as a new
  // connection is), or waiting for its last answer to be read. The connections closed first
  // under pressure.
  void set_idle(bool idle);
  // True once for an idle connection whose block owes a connection: close it now.
  bool claim_shed();
  // The client's block and network (empty for a client not bounded per client).
  util::ClientKey key() const;
  // Request memory of this client, within its block's and network's bounds.
  bool take_bytes(size_t n);
  void give_bytes(size_t n);
  // Request memory its network holds (0 for a client not bounded per client).
  size_t network_bytes() const;

  struct Node;  // the counters of a block or a network

 private:
  friend class ClientTable;
  ClientTable* table_ = nullptr;
  std::shared_ptr<Node> block_;  // null: not bounded per client
  bool idle_ = false, shedding_ = false;
};

class ClientTable {
 public:
  // shared_peer: whether an address stands for many clients (empty: none does).
  ClientTable(ClientLimits limits, std::function<bool(const util::IPAddr&)> shared_peer);
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // A new connection from peer, while `open` connections are open of at most `max`. Nothing
  // when it is to be closed at once: its block or network is at its bound, or the server is full,
  // and no heavier block has an idle connection to give way (one that does is asked to, and the
  // newcomer is admitted meanwhile).
  std::optional<ClientShare> admit(const util::IPAddr& peer, size_t open, size_t max);
  // Connections asked to close that have not gone yet: the server may be over its limit by these.
  size_t owed() const { return owed_.load(std::memory_order_relaxed); }
  const ClientLimits& limits() const { return limits_; }

 private:
  friend class ClientShare;
  using Node = ClientShare::Node;
  std::shared_ptr<Node> node(const std::string& key, std::shared_ptr<Node> network);
  // The heaviest block with an idle connection to spare (of `network` when one is given).
  Node* heaviest_idle(const std::string& network = "") const;
  size_t connections(const Node& n) const;
  bool owe(Node& block);
  void forget(const util::ClientKey& k);
  void release(ClientShare& s);

  ClientLimits limits_;
  std::function<bool(const util::IPAddr&)> shared_peer_;
  mutable std::mutex mu_;
  util::ClientShares connections_;  // open connections per block and network
  std::unordered_map<std::string, std::shared_ptr<Node>> blocks_, networks_;
  std::atomic<size_t> owed_{0};
};

}  // namespace zb::http
