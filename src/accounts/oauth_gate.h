#pragma once
// The gate in front of the identity provider. A callback holds a worker for up to two provider
// requests of 20 s, and anyone can make callbacks with made-up codes (their own state cookie
// passes), so the callbacks at the provider at once are bounded: kGatePlaces in all, at most
// kGatePlacesPerBlock per client block (an IPv4 address, an IPv6 /64) and kGatePlacesPerPrefix
// per wider prefix (an IPv4 /24, an IPv6 /48).
//
// A callback that finds no place waits for one, up to kGateWait, in a queue of kGateQueue seats:
// a place that comes free goes to the waiting callback whose block, then prefix, has the fewest
// places, the longest waiting first. A burst of real sign-ins (an office behind one address, a
// class signing in at once) so waits its turn instead of failing: a place is taken again as
// soon as the provider has answered, and only a callback that finds no place within kGateWait
// is refused. A block waits in at most kGateQueuePerBlock seats and a prefix in at most
// kGateQueuePerPrefix, so that a flood of made-up callbacks from a few networks cannot fill the
// queue; when it is full, the newest waiter of the block that holds the most (places and seats)
// gives way to a newcomer that holds less, else the newcomer is refused. So a flood from one
// block slows itself, and a sign-in from anyone else gets a place soon. The gate holds at most
// kGatePlaces + kGateQueue of the server's workers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "util/client_shares.h"

namespace zb::accounts {

inline constexpr size_t kGatePlaces = 8;
inline constexpr size_t kGatePlacesPerBlock = 2;
inline constexpr size_t kGatePlacesPerPrefix = 4;
inline constexpr size_t kGateQueue = 16;
inline constexpr size_t kGateQueuePerBlock = 8;
inline constexpr size_t kGateQueuePerPrefix = 12;
inline constexpr std::chrono::seconds kGateWait{30};

class ProviderGate {
 public:
  class Place {
   public:
    Place(ProviderGate* gate, util::ClientKey client) : gate_(gate), client_(std::move(client)) {}
    Place(Place&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), client_(std::move(o.client_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (gate_) gate_->leave(client_);
    }

   private:
    ProviderGate* gate_;
    util::ClientKey client_;
  };

  explicit ProviderGate(std::chrono::milliseconds wait = kGateWait) : wait_(wait) {}

  // A place for the client (an address text), after a wait of at most the gate's wait; nothing
  // when none came free in time or the client had to give way.
  std::optional<Place> enter(std::string_view address);
  void set_wait(std::chrono::milliseconds wait);
  // Callbacks waiting for a place now.
  size_t waiting();

 private:
  struct Ticket {
    util::ClientKey client;
    bool granted = false;
    bool refused = false;
  };
  bool fits_locked(const util::ClientKey& c) const;
  size_t holds_locked(const std::string& block) const;
  // The newest waiter of the block that holds the most, when that is more than holds.
  std::list<Ticket*>::iterator heavier_waiter_locked(size_t holds);
  void leave(const util::ClientKey& c);

  std::mutex mu_;
  std::condition_variable cv_;
  util::ClientShares in_;       // places taken
  util::ClientShares waiting_;  // queue seats taken
  std::list<Ticket*> queue_;    // the longest waiting first
  std::chrono::milliseconds wait_;
};

}  // namespace zb::accounts
