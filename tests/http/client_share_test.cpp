// Fair share: one client (a block of addresses) may slow itself but never take from everyone else
// the connections and request memory they need. Each 127.x.y.z address is a client of its own.
#include "http/client_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
  auto spread = [](std::initializer_list<const char*> addrs, size_t each) {
    std::vector<std::string> out;
    for (const char* a : addrs)
      for (size_t i = 0; i < each; ++i) out.push_back(a);
    return out;
  };
  const Case cases[] = {
      {spread({"127.0.0.2"}, 10), 2},                                        // its block's 128 KiB
      {spread({"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4"}, 3), 4},  // its /24's 256 KiB
  };
  srv.start();
  for (const auto& c : cases) {
    Connections abusers;
    for (const auto& from : c.from) {
      abusers.push_back(std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from));
      ASSERT_TRUE(abusers.back()->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\nx"));
    }
    {
      Trickler trickle(abusers, 200ms);
      // Those past their client's share are refused at once; the rest hold theirs.
      EXPECT_TRUE(test::eventually([&] { return closed_by_server(abusers) >= abusers.size() - c.held; }))
          << c.from.front();
      const std::pair<const char*, std::string> visits[] = {{"/collect", std::string(4000, 'e')},
                                                            {"/login", std::string(300, 'l')}};
      for (const auto& [target, body] : visits) {
        auto r = request_from(srv, "127.0.0.3", "POST", target, body);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200) << target << " beside " << c.from.front();
        EXPECT_EQ(r->body, "got " + std::to_string(body.size()));
      }
      EXPECT_EQ(closed_by_server(abusers), abusers.size() - c.held) << "the shares are held meanwhile";
    }
    const std::string from = c.from.front();
    abusers.clear();
    // Once they have gone, the client's whole share is free again.
    Result<test::HttpReply> r = fail("not sent");
    EXPECT_TRUE(test::eventually([&] {
      r = request_from(srv, from, "POST", "/collect", std::string(128 << 10, 'a'));
      return r && r->status == 200;
    })) << from;
  }
}

// Slow bodies of several networks, each within its own share, fill the whole budget: a lighter
// client's bodies are served all the same, the slowest bodies of the heavier networks giving way.
TEST_F(BodyShareTest, BodiesOfHeavierNetworksGiveWayWhenTheBudgetIsFull) {
  srv.options.network_memory_bytes = 128 << 10;
  srv.start();
  Connections abusers;  // four /24s of two blocks, 64 KiB each: the whole 512 KiB
  for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.2.1", "127.0.2.2", "127.0.3.1", "127.0.3.2",
                           "127.0.4.1", "127.0.4.2"}) {
    abusers.push_back(std::make_unique<HttpConnection>(srv.port(), "127.0.0.1", test::kPatience, from));
    ASSERT_TRUE(abusers.back()->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\nx"));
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
    for (auto& c : abusers) {
      if (!c->readable()) continue;
      auto reply = c->read_reply();
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, 503);
      ++cut;
    }
  }
  EXPECT_LE(cut, 4u);
  abusers.clear();
  // Once they have gone, their memory is the budget's again.
  Result<test::HttpReply> r = fail("not sent");
  EXPECT_TRUE(test::eventually([&] {
    r = request_from(srv, "127.0.5.1", "POST", "/collect", std::string(128 << 10, 'a'));
    return r && r->status == 200;
  }));
}

TEST_F(BodyShareTest, BodySlowerThanTheFloorRateIsCutAfterTheGrace) {
  srv.options.min_body_rate = 1024;
  srv.options.body_rate_grace = 1s;
  srv.start();
  // One byte every 200 ms: cut long before the body or idle time.
  Connections trickling;
  trickling.push_back(std::make_unique<HttpConnection>(srv.port()));
  ASSERT_TRUE(trickling[0]->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n"));
  {
    Trickler trickle(trickling, 200ms);
    auto cut = trickling[0]->read_reply();
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(cut->status, 408);
    EXPECT_EQ(cut->header("Connection"), "close");
  }
  // A slow but steady link, eight times the floor: 24 KiB in three seconds, is served.
  HttpConnection slow(srv.port());
  ASSERT_TRUE(slow.send("POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 24576\r\n\r\n"));
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(slow.send(std::string(1024, 's')));
    std::this_thread::sleep_for(125ms);
  }
  auto served = slow.read_reply();
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->body, "got 24576");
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
