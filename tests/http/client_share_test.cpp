// Fair share: one client (a block of addresses) may slow itself but never take from everyone else
// the connections and request memory they need. Each 127.x.y.z address is a client of its own.
#include "http/client_share.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/descriptors.h"
#include "support/http/test_server.h"
#include "support/wait.h"

namespace zb::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::TestServer;
using Clock = std::chrono::steady_clock;
using Connections = std::vector<std::unique_ptr<HttpConnection>>;

util::IPAddr ip(std::string_view text) {
  auto a = util::ParseIP(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(util::IPAddr{});
}

// Connections opened from `from` that send nothing.
void open_idle(Connections& out, TestServer& srv, const std::string& from, size_t n) {
  for (size_t i = 0; i < n; ++i)
    out.push_back(std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from));
}

size_t closed_by_server(const Connections& cs) {
  size_t n = 0;
  for (const auto& c : cs) n += c->readable() ? 1 : 0;  // nothing is sent to an idle one but its end
  return n;
}

Result<test::HttpReply> request_from(TestServer& srv, const std::string& from, std::string_view method,
                                     std::string_view target, std::string_view body = {}) {
  HttpConnection c(srv.port(), "127.0.0.1", test::kPatience, from);
  return c.request(method, target, {}, body);
}

// Each address, `each` times: the addresses of one abusing connection each.
std::vector<std::string> spread(std::initializer_list<const char*> addrs, size_t each) {
  std::vector<std::string> out;
  for (const char* a : addrs)
    for (size_t i = 0; i < each; ++i) out.push_back(a);
  return out;
}

// Keeps sending one byte a beat to each connection until stopped, as a client that trickles
// bodies it declared large.
class Trickler {
 public:
  Trickler(Connections& cs, std::chrono::milliseconds beat)
      : thread_([&cs, beat, this] {
          while (!stop_.load()) {
            for (auto& c : cs) c->send("x");
            std::this_thread::sleep_for(beat);
          }
        }) {}
  ~Trickler() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ClientTable, BlocksAreAnAddressOrASlash64AndNetworksASlash24OrASlash48) {
  ClientTable shares(
      {.block_connections = 1, .network_connections = 2, .block_bytes = 100, .network_bytes = 150}, {});
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.1", true},
      {"192.0.2.1", false},         // its block holds its one connection
      {"192.0.2.2", true},          // another block of the /24
      {"::ffff:192.0.2.3", false},  // IPv4-mapped: the same /24, which holds its two
      {"192.0.3.1", true},
      {"2001:db8:1:2::1", true},
      {"2001:db8:1:2:ffff::1", false},  // the same /64
      {"2001:db8:1:3::1", true},        // another /64 of the /48
      {"2001:db8:1:4::1", false},       // the /48 holds its two
      {"2001:db8:2::1", true},
  };
  std::vector<ClientShare> held;
  for (const auto& [addr, admitted] : cases) {
    auto s = shares.admit(ip(addr), 0, 100);
    EXPECT_EQ(s.has_value(), admitted) << addr;
    if (s) held.push_back(std::move(*s));
  }
  // Request memory: 100 bytes a block, 150 its /24.
  EXPECT_TRUE(held[0].take_bytes(100));
  EXPECT_FALSE(held[0].take_bytes(1));
  EXPECT_FALSE(held[1].take_bytes(51));  // 192.0.2.2: its network has 50 left
  EXPECT_TRUE(held[1].take_bytes(50));
  held[0].give_bytes(100);
  EXPECT_TRUE(held[1].take_bytes(50));
  // Given back when the connections go: the block admits again.
  held.clear();
  EXPECT_TRUE(shares.admit(ip("192.0.2.1"), 0, 100).has_value());
  EXPECT_EQ(shares.owed(), 0u);
}

TEST(ClientTable, APeerThatStandsForManyClientsIsBoundedOnlyServerWide) {
  ClientTable shares(
      {.block_connections = 1, .network_connections = 1, .block_bytes = 10, .network_bytes = 10},
      [](const util::IPAddr& a) { return a == ip("10.0.0.1"); });
  std::vector<ClientShare> held;
  for (int i = 0; i < 5; ++i) {
    auto s = shares.admit(ip("10.0.0.1"), held.size(), 5);
    ASSERT_TRUE(s) << i;
    EXPECT_TRUE(s->take_bytes(1000));
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(shares.admit(ip("10.0.0.1"), held.size(), 5).has_value())
      << "the server is full and nobody idles";
}

// Bodies: a client that trickles bodies it declared large holds at most its share of the memory
// budget, and a body slower than the floor rate is cut once the grace is over.
class BodyShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.options.memory_budget_bytes = 512 << 10;
    srv.options.block_memory_bytes = 128 << 10;
    srv.options.network_memory_bytes = 256 << 10;
    srv.options.header_timeout = 10min;  // a trickle never stalls
    srv.options.body_timeout = 10min;
    srv.options.body_rate_grace = 10min;  // the floor rate waits; the tests that need it shorten it
    for (const char* route : {"POST /login", "POST /collect"})
      srv.router.handle(route,
                        [](Request& r, Response& w) { w.body = "got " + std::to_string(r.body.size()); });
  }
  void TearDown() override { srv.stop(); }
  TestServer srv;
};

TEST_F(BodyShareTest, TricklingBodiesOfOneClientLeaveOthersServed) {
  struct Case {
    std::vector<std::string> from;  // one abusing connection each
    size_t held;                    // of them, those that hold a 64 KiB share
  };
  const Case cases[] = {
      {spread({"127.0.0.2"}, 10), 2},                                        // its block's 128 KiB
      {spread({"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4"}, 3), 4},  // its /24's 256 KiB
  };
  // A body of 60 KiB with the read buffer of its head holds 64 KiB.
  srv.start();
  for (const auto& c : cases) {
    Connections abusers;
    for (const auto& from : c.from) {
      abusers.push_back(std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from));
      ASSERT_TRUE(abusers.back()->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 61440\r\n\r\nx"));
    }
    {
      Trickler trickle(abusers, 200ms);
      // Those past their client's share are refused at once; the rest hold theirs (how many of
      // them depends on how the heads and bodies interleave: a head holds its share too).
      EXPECT_TRUE(test::eventually([&] { return closed_by_server(abusers) >= abusers.size() - c.held; }))
          << c.from.front();
      std::this_thread::sleep_for(300ms);
      const size_t closed = closed_by_server(abusers);
      EXPECT_LT(closed, abusers.size());
      const std::pair<const char*, std::string> visits[] = {{"/collect", std::string(4000, 'e')},
                                                            {"/login", std::string(300, 'l')}};
      for (const auto& [target, body] : visits) {
        auto r = request_from(srv, "127.0.0.3", "POST", target, body);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200) << target << " beside " << c.from.front();
        EXPECT_EQ(r->body, "got " + std::to_string(body.size()));
      }
      EXPECT_EQ(closed_by_server(abusers), closed) << "the shares are held meanwhile";
    }
    const std::string from = c.from.front();
    abusers.clear();
    // Once they have gone, the client's whole share is free again (but for a read buffer).
    Result<test::HttpReply> r = fail("not sent");
    EXPECT_TRUE(test::eventually([&] {
      r = request_from(srv, from, "POST", "/collect", std::string(124 << 10, 'a'));
      return r && r->status == 200;
    })) << from;
  }
}

// Slow bodies of several networks, each within its own share, fill the whole budget: a lighter
// client's bodies are served all the same, the slowest bodies of the heavier networks giving way.
TEST_F(BodyShareTest, BodiesOfHeavierNetworksGiveWayWhenTheBudgetIsFull) {
  srv.options.network_memory_bytes = 128 << 10;
  srv.start();
  Connections abusers;  // four /24s of two blocks, 64 KiB each with their read buffers: the whole 512 KiB
  for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.2.1", "127.0.2.2", "127.0.3.1", "127.0.3.2",
                           "127.0.4.1", "127.0.4.2"}) {
    abusers.push_back(std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from));
    ASSERT_TRUE(abusers.back()->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 61440\r\n\r\nx"));
  }
  size_t cut = 0;
  {
    Trickler trickle(abusers, 200ms);
    std::this_thread::sleep_for(300ms);  // every header has been read
    ASSERT_EQ(closed_by_server(abusers), 0u);
    const std::pair<const char*, std::string> visits[] = {{"/collect", std::string(4000, 'e')},
                                                          {"/login", std::string(300, 'l')},
                                                          {"/collect", std::string(70 << 10, 'e')}};
    for (const auto& [target, body] : visits) {
      auto r = request_from(srv, "127.0.9.3", "POST", target, body);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200) << target << " of " << body.size() << " bytes";
      EXPECT_EQ(r->body, "got " + std::to_string(body.size()));
    }
    // The bodies cut were told so; as few gave way as the visitors needed.
    ASSERT_TRUE(test::eventually([&] { return closed_by_server(abusers) >= 2; }));
    cut = test::expect_replies(abusers, 503);
  }
  EXPECT_LE(cut, 4u);
  abusers.clear();
  // Once they have gone, their memory is the budget's again.
  Result<test::HttpReply> r = fail("not sent");
  EXPECT_TRUE(test::eventually([&] {
    r = request_from(srv, "127.0.5.1", "POST", "/collect", std::string(124 << 10, 'a'));
    return r && r->status == 200;
  }));
}

// Heads are charged from their first byte: unfinished heads of one client hold at most its
// block's or its network's share, and a visitor is served beside them.
TEST_F(BodyShareTest, UnfinishedHeadsOfOneClientHoldAtMostItsShare) {
  struct Case {
    std::vector<std::string> from;  // one connection each, sending 6 KiB of a head that never ends
    size_t held;                    // of them, those that hold an 8 KiB read buffer
  };
  const Case cases[] = {
      {spread({"127.0.0.2"}, 24), 16},                                         // its block's 128 KiB
      {spread({"127.0.6.1", "127.0.6.2", "127.0.6.3", "127.0.6.4"}, 12), 32},  // its /24's 256 KiB
  };
  srv.start();
  const std::string head = "GET /collect HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(6 << 10, 'h');
  for (const auto& c : cases) {
    Connections abusers;
    for (const auto& from : c.from) {
      abusers.push_back(std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from));
      ASSERT_TRUE(abusers.back()->send(head));
    }
    // However the reads interleave, no more than the share holds its buffer; the rest get 503.
    EXPECT_TRUE(test::eventually([&] { return closed_by_server(abusers) >= abusers.size() - c.held; }))
        << c.from.front() << ": " << closed_by_server(abusers) << " closed";
    std::this_thread::sleep_for(300ms);
    const size_t closed = closed_by_server(abusers);
    auto r = request_from(srv, "127.0.9.3", "POST", "/collect", std::string(4000, 'e'));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "got 4000");
    EXPECT_EQ(closed_by_server(abusers), closed) << "the shares are held meanwhile";
    test::expect_replies(abusers, 503);
  }
}

// Trickled heads of several networks, or what pipelining clients that never read their answers
// sent ahead, each within its own share, fill the whole budget: a lighter client is served all the
// same, the slowest heads of the heavier networks giving way (503) or the connections whose
// answers wait (reset).
TEST_F(BodyShareTest, ReadsOfHeavierNetworksGiveWayWhenTheBudgetIsFull) {
  srv.options.block_memory_bytes = 64 << 10;
  srv.options.network_memory_bytes = 128 << 10;
  srv.router.handle("GET /answer", [](Request&, Response& w) { w.body = std::string(64 << 10, 'a'); });
  struct Case {
    const char* what;
    std::string sent;  // by each connection, which then sends a byte every 200 ms
    int per_block;     // of the 512 KiB, each holds 64 KiB / per_block
    bool heads;        // given way with 503 (else reset)
  };
  std::string pipelined = test::format_request("GET", "/answer", {}, {});
  while (pipelined.size() < (6 << 10)) pipelined += test::format_request("GET", "/collect", {}, {});
  const Case cases[] = {
      {"unfinished heads", "GET /collect HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(6 << 10, 'h'), 8,
       true},
      {"answers nobody reads", pipelined, 16, false},
  };
  for (const auto& c : cases) {
    srv.start();
    Connections abusers;  // four /24s of two blocks: the whole 512 KiB
    for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.2.1", "127.0.2.2", "127.0.3.1", "127.0.3.2",
                             "127.0.4.1", "127.0.4.2"})
      for (int i = 0; i < c.per_block; ++i) {
        abusers.push_back(std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from));
        int small = 4096;
        ::setsockopt(abusers.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(abusers.back()->send(c.sent));
      }
    auto gone = [&] {
      size_t n = 0;
      for (const auto& a : abusers) n += a->reset_by_peer() || (c.heads && a->readable()) ? 1 : 0;
      return n;
    };
    {
      Trickler trickle(abusers, 200ms);
      std::this_thread::sleep_for(1s);  // every head has its buffer, every answer waits
      ASSERT_EQ(gone(), 0u) << c.what;
      for (int i = 0; i < 3; ++i) {
        auto r = request_from(srv, "127.0.9.3", "POST", "/collect", std::string(4000, 'e'));
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(r->body, "got 4000") << c.what;
      }
      ASSERT_TRUE(test::eventually([&] { return gone() >= 1; })) << c.what;
      if (c.heads) test::expect_replies(abusers, 503);
    }
    abusers.clear();
    srv.stop();
  }
}

// A head (from its first byte) or a body (from its header) that comes slower than the floor rate
// is cut once the grace is over; a slow but steady one, or one done within the grace, is served.
TEST_F(BodyShareTest, HeadsAndBodiesSlowerThanTheFloorRateAreCutAfterTheGrace) {
  srv.options.min_body_rate = 1024;
  srv.options.body_rate_grace = 1s;
  srv.start();
  // One byte every 200 ms: cut long before the header, body or idle time.
  for (const char* start : {"GET /collect HTTP/1.1\r\nHost: x\r\nX-",
                            "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n"}) {
    Connections trickling;
    trickling.push_back(std::make_unique<HttpConnection>(srv.port()));
    ASSERT_TRUE(trickling[0]->send(start));
    Trickler trickle(trickling, 200ms);
    auto cut = trickling[0]->read_reply();
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(cut->status, 408) << start;
    EXPECT_EQ(cut->header("Connection"), "close");
  }
  struct Served {
    std::vector<std::string> parts;  // sent 125 ms apart
    std::string body;
  };
  const Served served[] = {
      // A head in three parts over half a second.
      {{"POST /collect HTTP/1.1\r\n", "Host: x\r\n", "Content-Length: 2\r\n\r\nok"}, "got 2"},
      // A slow but steady link, eight times the floor: 24 KiB in three seconds.
      {[] {
         std::vector<std::string> p{"POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 24576\r\n\r\n"};
         for (int i = 0; i < 24; ++i) p.push_back(std::string(1024, 's'));
         return p;
       }(),
       "got 24576"},
  };
  for (const auto& c : served) {
    HttpConnection slow(srv.port());
    for (const auto& part : c.parts) {
      ASSERT_TRUE(slow.send(part));
      std::this_thread::sleep_for(125ms);
    }
    auto r = slow.read_reply();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, c.body);
  }
}

// Connections: one client's idle connections fill neither the server nor its network, and under
// pressure the heaviest block's idle connections make room for another client.
class ConnectionShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.options.max_connections = 40;
    srv.options.block_connections = 10;
    srv.options.network_connections = 20;
    srv.options.header_timeout = 10min;  // idle connections wait for the end of the test
    srv.router.handle("GET /fast", test::text("fast"));
  }
  void TearDown() override { srv.stop(); }
  TestServer srv;
};

TEST_F(ConnectionShareTest, OneClientsIdleConnectionsLeaveOthersServed) {
  srv.start();
  ASSERT_TRUE(srv.get("/fast"));
  const size_t idle_descriptors = test::open_descriptors().size();
  Connections abusers;
  open_idle(abusers, srv, "127.0.0.2", 45);
  EXPECT_TRUE(test::eventually([&] { return closed_by_server(abusers) == 35; })) << closed_by_server(abusers);
  auto r = request_from(srv, "127.0.0.3", "GET", "/fast");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "fast");
  EXPECT_EQ(closed_by_server(abusers), 35u) << "the block keeps its ten";

  abusers.clear();
  EXPECT_TRUE(test::eventually([&] { return test::open_descriptors().size() <= idle_descriptors; }));
  // The block's share is free again.
  Connections again;
  open_idle(again, srv, "127.0.0.2", 10);
  for (auto& c : again) {
    auto served = c->request("GET", "/fast");
    ASSERT_TRUE(served) << served.error().message;
  }
}

TEST_F(ConnectionShareTest, UnderPressureTheHeaviestBlocksIdleConnectionsGiveWay) {
  srv.start();
  ASSERT_TRUE(srv.get("/fast"));
  const size_t idle_descriptors = test::open_descriptors().size();
  // Four blocks of two networks fill the server with idle connections (each its block's bound).
  Connections abusers;
  for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.2.1", "127.0.2.2"})
    open_idle(abusers, srv, from, 10);
  // A visitor from another network gets in: an abuser's idle connection gives way. Kept alive,
  // it idles too, but its block is the lightest: later newcomers leave it be.
  auto kept = std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, "127.0.3.9");
  ASSERT_TRUE(test::eventually([&] { return closed_by_server(abusers) >= 1; })) << "the server was full";
  ASSERT_TRUE(kept->request("GET", "/fast"));
  // Every newcomer from elsewhere is served, each taking the place of an abuser's idle one.
  for (const char* from : {"127.0.3.1", "127.0.3.2", "127.0.4.1", "127.0.4.2", "127.0.5.1"}) {
    Connections visitor;
    open_idle(visitor, srv, from, 1);
    auto r = visitor[0]->request("GET", "/fast");
    ASSERT_TRUE(r) << from << ": " << r.error().message;
    EXPECT_EQ(r->body, "fast");
  }
  EXPECT_TRUE(kept->request("GET", "/fast")) << "the light visitor kept its connection";
  EXPECT_LE(closed_by_server(abusers), 6u) << "one gave way for each newcomer";

  abusers.clear();
  kept.reset();
  EXPECT_TRUE(test::eventually([&] { return test::open_descriptors().size() <= idle_descriptors; }));
}

// Connections that trickle a head are neither idle nor done with a head, yet under pressure the
// heaviest block's give way to a newcomer as idle ones do (with 503), and so do connections whose
// answers nobody reads.
TEST_F(ConnectionShareTest, TricklingHeadsAndUnreadAnswersGiveWayLikeIdleConnections) {
  srv.options.min_body_rate = 0;  // the heads trickle for the whole test
  srv.router.handle("GET /big", [](Request&, Response& w) { w.body = std::string(8 << 20, 'b'); });
  struct Case {
    const char* what;
    std::vector<const char*> unread;  // of the four blocks, those that ask for answers they never read
  };
  const Case cases[] = {{"heads", {}}, {"heads and unread answers", {"127.0.2.2"}}};
  for (const auto& c : cases) {
    srv.start();
    ASSERT_TRUE(srv.get("/fast"));
    const size_t idle_descriptors = test::open_descriptors().size();
    // Four blocks of two networks fill the server.
    Connections heads, unread;
    for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.2.1", "127.0.2.2"}) {
      const bool reads =
          std::find(c.unread.begin(), c.unread.end(), std::string_view(from)) == c.unread.end();
      for (int i = 0; i < 10; ++i) {
        auto conn = std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from);
        if (reads) {
          ASSERT_TRUE(conn->send("GET /fast HTTP/1.1\r\nHost: x\r\nX-"));
          heads.push_back(std::move(conn));
        } else {
          int small = 4096;
          ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          ASSERT_TRUE(conn->send(test::format_request("GET", "/big", {}, {})));
          unread.push_back(std::move(conn));
        }
      }
    }
    auto gone = [&] {
      size_t n = closed_by_server(heads);
      for (const auto& u : unread) n += u->reset_by_peer() ? 1 : 0;
      return n;
    };
    {
      Trickler trickle(heads, 200ms);
      std::this_thread::sleep_for(1500ms);  // every head and answer is under way, the answers stalled
      ASSERT_EQ(gone(), 0u) << c.what;
      // Every newcomer from elsewhere is served, each taking the place of an abuser's connection.
      for (const char* from :
           {"127.0.3.1", "127.0.3.2", "127.0.4.1", "127.0.4.2", "127.0.5.1", "127.0.5.2"}) {
        Connections visitor;
        open_idle(visitor, srv, from, 1);
        auto r = visitor[0]->request("GET", "/fast");
        ASSERT_TRUE(r) << c.what << ", " << from << ": " << r.error().message;
        EXPECT_EQ(r->body, "fast");
      }
      EXPECT_LE(gone(), 8u) << c.what << ": one gave way for each newcomer";
      test::expect_replies(heads, 503);
    }
    heads.clear();
    unread.clear();
    EXPECT_TRUE(test::eventually([&] { return test::open_descriptors().size() <= idle_descriptors; }))
        << c.what << ": " << test::open_descriptors().size() << " open, " << idle_descriptors << " before";
    srv.stop();
  }
}

TEST_F(ConnectionShareTest, AProxyPeerIsBoundedOnlyServerWideAndIpv6PeersByTheirSlash64) {
  srv.options.shared_peer = [](const util::IPAddr& a) { return a == ip("127.0.0.1"); };
  srv.start();
  Connections proxied;
  open_idle(proxied, srv, "127.0.0.1", 30);
  for (auto& c : proxied) {
    auto r = c->request("GET", "/fast");
    ASSERT_TRUE(r) << r.error().message;
  }
  srv.stop();
  srv.options.address = "[::1]:0";
  srv.options.block_connections = 2;
  srv.start();
  Connections v6;
  for (int i = 0; i < 3; ++i) v6.push_back(std::make_unique<HttpConnection>(srv.port(), "::1"));
  EXPECT_TRUE(test::eventually([&] { return closed_by_server(v6) == 1; }));
  EXPECT_TRUE(v6[0]->request("GET", "/fast"));
}

}  // namespace
}  // namespace zb::http
