// The collection endpoint over a real socket against the real MariaDB: the reply ladder, and the
// storage of a mixed batch.
#include "pipeline/intake/collect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/config.h"
#include "core/db_handle.h"
#include "pipeline/event_tables.h"
#include "pipeline/intake/collect_batch.h"
#include "pipeline/intake/collect_cache.h"
#include "pipeline/intake/collect_cache_detail.h"
#include "pipeline/intake/collect_journal.h"
#include "pipeline/intake/collect_rate.h"
#include "pipeline/intake/collect_rate_detail.h"
#include "pipeline/intake/collect_refresh.h"
#include "pipeline/intake/collect_share.h"
#include "pipeline/intake/collect_store.h"
#include "pipeline/intake/store_pool.h"
#include "pipeline/local_time.h"
#include "pipeline/routes.h"
#include "support/db/schema_db.h"
#include "support/http/test_server.h"
#include "support/log_capture.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/json.h"

namespace zb::pipeline {
namespace {

class CollectTest : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    test::SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    collect_lookup_cache().clear();  // the sites of an earlier test's database
    detail::reset_collect_rate_tables(kCollectRateMaxKeys, kCollectRateMaxUnknownKeys);
    collect_quota_shares().clear();
    dir.write("config.json",
              R"({"collect":{"max_body_bytes":2000,"max_batch_events":4,"rate_per_minute":5}})");
    ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
    ASSERT_TRUE(core::InitDB(&config).has_value());
    exec(
        "INSERT INTO zb_users (id, username, status, max_events_month) VALUES (1, 'u1', 1, 0), (2, 'u2', 0, "
        "0)");
    exec(
        "INSERT INTO zb_sites (id, user_id, site_key, domain, collect_enabled, status) VALUES "
        "(1, 1, 'sk_live', 'example.com', 1, 1), (2, 1, 'sk_paused', '', 0, 1), (3, 2, 'sk_owner_off', '', "
        "1, 1), "
        "(4, 1, 'sk_gone', '', 1, 0), (5, 1, 'sk_open', '', 1, 1), "
        "(6, 1, 'sk_quota', '', 1, 1)");
    exec("INSERT INTO zb_site_origins (site_id, origin_or_host) VALUES (1, 'shop.test')");
    ASSERT_TRUE(start_collect_store({.journal_dir = dir.str() + "/journal", .threads = 2}));
    RegisterPipelineRoutes(server.router);
    server.start();
  }
  void TearDown() override {
    server.stop();
    stop_collect_store();
    (void)core::CloseDB();
    test::SchemaDbTest::TearDown();
  }
  test::HttpReply post(const std::string& body, test::HeaderList h = {}) {
    h.emplace_back("Content-Type", "text/plain");
    auto r = server.request("POST", "/collect", h, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : test::HttpReply{};
  }
  // Sent by a client of its own (the loopback peer is a trusted proxy).
  static test::HeaderList from(const std::string& address) { return {{"X-Forwarded-For", address}}; }
  static std::string pageviews(const std::string& key, int n = 1) {
    std::string events;
    for (int i = 0; i < n; ++i) events += std::string(i ? "," : "") + R"({"type":"pageview"})";
    return R"({"site_key":")" + key + R"(","events":[)" + events + "]}";
  }
  int64_t stored_usage(int64_t owner) {
    return scalar("SELECT COALESCE(SUM(event_count), 0) FROM zb_usage_monthly WHERE user_id = ?", {owner});
  }
  // Points the process-wide handle at the test database through the proxy.
  void through(const test::TcpProxy& proxy) {
    ASSERT_NE(proxy.port(), 0);
    core::Config via = config;
    via.database.port = std::to_string(proxy.port());
    ASSERT_TRUE(core::InitDB(&via).has_value());
  }
  // Waits until the store has nothing left.
  void drained() {
    EXPECT_TRUE(test::eventually([] { return collect_store()->pool().pending() == 0; }));
  }

  test::TempDir dir;
  test::TestServer server;
};

TEST_F(CollectTest, ReplyLadder) {
  const std::string ev = R"({"type":"pageview","path":"/"})";
  struct Case {
    std::string body;
    test::HeaderList headers;
    int status;
    std::string message;
    std::string away = "";  // a table out of reach for this case: the database fails the lookup
  } cases[] = {
      {std::string(2001, ' '), {}, 413, "body too large"},
      {"[1]", {}, 400, "invalid json"},
      {R"({"site_key":"sk_live"} x)", {}, 400, "invalid json"},
      {R"({"site_key":1})", {}, 400, "invalid json"},
      {R"({"site_key":"sk_live","sent_at":1.5})", {}, 400, "invalid json"},
      {R"({"site_key":"sk_live","sent_at":"1"})", {}, 400, "invalid json"},
      {"null", {}, 400, "site_key required"},
      {R"({"site_key":"  "})", {}, 400, "site_key required"},
      {R"({"SITE_KEY":"nothing","events":[]})", {}, 200, "ok"},
      {R"({"site_key":"sk_live","events":[)" + ev + "," + ev + "," + ev + "," + ev + "," + ev + "]}",
       {},
       400,
       "too many events"},
      // (Clients of their own: keys that name no collecting site have 5 requests a minute per
      // client, whatever the key.)
      {R"({"site_key":"nothing","events":[)" + ev + "]}", from("192.0.2.1"), 403, "site disabled"},
      {R"({"site_key":"sk_paused","events":[)" + ev + "]}", from("192.0.2.2"), 403, "site disabled"},
      {R"({"site_key":"sk_gone","events":[)" + ev + "]}", from("192.0.2.3"), 403, "site disabled"},
      {R"({"site_key":"sk_owner_off","events":[)" + ev + "]}", from("192.0.2.4"), 403, "account disabled"},
      // A lookup the database fails is no answer about the site: try again later, never 403.
      {R"({"site_key":"nothing","events":[)" + ev + "]}", from("192.0.2.5"), 503, "unavailable", "zb_sites"},
      {R"({"site_key":"sk_gone","events":[)" + ev + "]}", from("192.0.2.6"), 503, "unavailable", "zb_users"},
      {R"({"site_key":"sk_paused","events":[)" + ev + "]}", from("192.0.2.7"), 503, "unavailable",
       "zb_site_origins"},
      {R"({"site_key":"sk_live","events":[)" + ev + "]}",
       {{"Origin", "null"}, {"Referer", "https://shop.test/"}},
       403,
       "origin not allowed"},
      {R"({"site_key":"sk_live","events":[)" + ev + "]}",
       {{"Origin", "https://evilexample.com"}},
       403,
       "origin not allowed"},
      {R"({"site_key":"sk_open","events":[)" + ev + "]}",
       {{"Referer", "https://a.test/"}},
       403,
       "origin not allowed"},
      {R"({"site_key":"sk_live","events":[)" + ev + ",null]}",
       {{"Origin", "https://www.example.com"}},
       200,
       "ok"},
      {R"({"site_key":" sk_live ","events":[)" + ev + "]}", {{"Referer", "https://shop.test/x"}}, 200, "ok"},
      {R"({"site_key":"sk_open","events":[)" + ev + "]}", {}, 200, "ok"},
  };
  for (const auto& c : cases) {
    if (!c.away.empty()) {
      collect_lookup_cache().clear();
      exec("RENAME TABLE " + c.away + " TO away");
    }
    auto r = post(c.body, c.headers);
    if (!c.away.empty()) exec("RENAME TABLE away TO " + c.away);
    EXPECT_EQ(r.status, c.status) << c.body;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("message", ""), c.message) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(body.value("error_code", 0), c.status) << c.body;
    }
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, OPTIONS") << c.body;
  }
  // Every element counts as accepted, the null one too.
  EXPECT_EQ(
      nlohmann::json::parse(
          post(R"({"site_key":"sk_open","events":[{"type":"pageview"},null]})").body)["data"]["accepted"],
      2);

  auto options = server.request("OPTIONS", "/collect", {{"Origin", "https://shop.test"}});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->header("Access-Control-Allow-Origin"), "https://shop.test");
  EXPECT_EQ(options->header("Vary"), "Origin");
  auto info = server.get("/collect");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->header("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(info->body.find("collect accepts POST JSON only"), std::string::npos);
}

// A site's visitors: five requests per site key and client in any minute; the addresses of one
// IPv6 /64 are one client.
TEST_F(CollectTest, RateLimitPerKeyAndClient) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(pageviews("sk_open"), from("198.51.100.1")).status, 200) << i;
  auto refused = post(pageviews("sk_open"), from("198.51.100.1"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("rate limited"), std::string::npos);
  EXPECT_EQ(post(pageviews("sk_live"), from("198.51.100.1")).status, 200);  // another key
  EXPECT_EQ(post(pageviews("sk_open"), from("198.51.100.2")).status, 200);  // another client
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post(pageviews("sk_open"), from("2001:db8:1:2::" + std::to_string(i + 1))).status, 200) << i;
  EXPECT_EQ(post(pageviews("sk_open"), from("2001:db8:1:2:ffff::9")).status, 429);
  EXPECT_EQ(post(pageviews("sk_open"), from("2001:db8:1:3::1")).status, 200);
}

// Keys that name no collecting site are counted per client in a table of their own: however many
// made-up keys a client sends, it holds one entry there and none among real sites' visitors, and
// the visitors of a site the intake knows are let in from that client all the same.
TEST_F(CollectTest, UnknownKeysCostTheirClientOneEntry) {
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post(pageviews("made-up-" + std::to_string(i)), from("198.51.100.9")).status, 403) << i;
  EXPECT_EQ(post(pageviews("made-up-5"), from("198.51.100.9")).status, 429);
  EXPECT_EQ(post(pageviews("sk_paused"), from("198.51.100.9")).status, 429);  // a paused site too
  EXPECT_EQ(detail::collect_rate_keys(false), 1u);
  EXPECT_EQ(detail::collect_rate_keys(true), 0u);
  EXPECT_EQ(post(pageviews("sk_open"), from("198.51.100.10")).status, 200);  // now a known site
  EXPECT_EQ(post(pageviews("sk_open"), from("198.51.100.9")).status, 200);
  EXPECT_EQ(detail::collect_rate_keys(true), 2u);
}

// Flooded tables (small caps here) never refuse for their fullness: a flood of made-up keys from
// many clients stays in its own small table, and a full table of visitors lets its oldest entry go.
TEST_F(CollectTest, FullRateTablesNeverRefuseKnownSitesVisitors) {
  detail::reset_collect_rate_tables(3, 2);
  ASSERT_EQ(post(pageviews("sk_open"), from("198.51.100.20")).status, 200);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(post(pageviews("flood-" + std::to_string(i)), from("203.0.113." + std::to_string(i))).status,
              403);
  EXPECT_EQ(detail::collect_rate_keys(false), 2u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(post(pageviews("sk_open"), from("198.51.101." + std::to_string(i))).status, 200) << i;
  EXPECT_EQ(detail::collect_rate_keys(true), 3u);
  // A client whose entry was let go starts over: it is not refused for the others' sake.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(pageviews("sk_open"), from("198.51.101.0")).status, 200) << i;
  EXPECT_EQ(post(pageviews("sk_open"), from("198.51.101.0")).status, 429);
}

TEST(CollectRateTable, AtItsCapTheKeyUsedLongestAgoStartsOver) {
  CollectRateLimiter l(2);
  const int64_t t = 1'000'000;
  ASSERT_TRUE(l.allow("a", 1, t));
  ASSERT_TRUE(l.allow("b", 1, t));
  EXPECT_FALSE(l.allow("a", 1, t + 1));  // "a" is the key used last now
  EXPECT_TRUE(l.allow("c", 1, t + 2));   // "b" gives way
  EXPECT_EQ(l.keys(), 2u);
  EXPECT_FALSE(l.allow("a", 1, t + 3));  // "a" kept its count
  EXPECT_TRUE(l.allow("b", 1, t + 4));   // "b" starts over
  EXPECT_TRUE(l.allow("a", 1, t + 61));  // the window moved on
}

// Keys idle for over a minute go a few at a time as requests come, oldest first; a key with a
// stamp still in the window stays however long ago it was first used.
TEST(CollectRateTable, IdleKeysGoAFewWithEachRequest) {
  CollectRateLimiter l;
  const int64_t t = 1'000'000;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(l.allow("idle-" + std::to_string(i), 5, t));
  ASSERT_TRUE(l.allow("busy", 5, t + 30));
  EXPECT_TRUE(l.allow("busy", 5, t + 60));  // "idle-*" still have a stamp exactly 60 s old
  EXPECT_EQ(l.keys(), 11u);
  EXPECT_TRUE(l.allow("busy", 5, t + 61));
  EXPECT_EQ(l.keys(), 11u - kCollectRateDropPerRequest);
  EXPECT_TRUE(l.allow("busy", 5, t + 62));
  EXPECT_TRUE(l.allow("busy", 5, t + 63));
  EXPECT_EQ(l.keys(), 1u);  // "busy" has stamps in the window
  EXPECT_FALSE(l.allow("busy", 5, t + 64));
}

// The monthly cap is the owner's: the events of every site of the owner this month count, a
// deleted site's included, whatever site the request is for.
TEST_F(CollectTest, QuotaCountsEveryOwnersSite) {
  exec("UPDATE zb_users SET max_events_month = 3 WHERE id = 1");
  const std::string body = R"({"site_key":"sk_quota","events":[{"type":"pageview"},{"type":"click"}]})";
  EXPECT_EQ(post(body).status, 200);
  drained();
  EXPECT_EQ(post(body).status, 200);  // 2 of 3 used: accepted whole
  drained();
  auto refused = post(body);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("quota exceeded"), std::string::npos);
  EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE user_id = 1 AND site_id = 6"), 4);
  EXPECT_EQ(post(pageviews("sk_open")).status, 429);  // another site of the same owner

  collect_lookup_cache().clear();
  exec("UPDATE zb_users SET max_events_month = 10 WHERE id = 1");
  exec("INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES (1, 4, '" +
       local_month_key(now_unix()) + "', 6, 0)");  // a deleted site's events of this month
  EXPECT_EQ(post(pageviews("sk_live"), {{"Origin", "https://example.com"}}).status, 429);
}

// One client spends a day's share of the owner's cap at most, counted in events: a block, then
// the prefix around it, is refused once its share is spent, while other clients' batches are
// still taken and the rest of the month stays for them.
TEST_F(CollectTest, OneClientSpendsItsDailyShareOfTheCapAtMost) {
  dir.write("config.json",
            R"({"collect":{"max_body_bytes":20000,"max_batch_events":100,"rate_per_minute":100}})");
  ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
  const int64_t cap = kQuotaShareFloor * kQuotaShareParts;
  ASSERT_EQ(quota_block_share(cap), 200);
  exec("UPDATE zb_users SET max_events_month = " + std::to_string(cap) + " WHERE id = 1");
  const std::string hundred = pageviews("sk_open", 100);
  EXPECT_EQ(post(hundred, from("198.51.100.7")).status, 200);
  EXPECT_EQ(post(hundred, from("198.51.100.7")).status, 200);
  auto refused = post(pageviews("sk_open"), from("198.51.100.7"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("quota exceeded"), std::string::npos);
  EXPECT_EQ(post(pageviews("sk_quota"), from("198.51.100.7")).status, 429);  // the owner's other site
  // Another block of the same /24 has its own share, until the prefix has spent twice a block's.
  EXPECT_EQ(post(hundred, from("198.51.100.8")).status, 200);
  EXPECT_EQ(post(pageviews("sk_open", 99), from("198.51.100.8")).status, 200);
  EXPECT_EQ(post(pageviews("sk_open", 2), from("198.51.100.9")).status, 429);
  EXPECT_EQ(post(pageviews("sk_open"), from("198.51.100.9")).status, 200);
  // Every address of an IPv6 /64 is one client.
  EXPECT_EQ(post(hundred, from("2001:db8:1:2::1")).status, 200);
  EXPECT_EQ(post(hundred, from("2001:db8:1:2:ffff::2")).status, 200);
  EXPECT_EQ(post(pageviews("sk_open"), from("2001:db8:1:2::3")).status, 429);
  // Other clients are served, and the month's rest of the cap stays theirs.
  EXPECT_EQ(post(hundred, from("203.0.113.5")).status, 200);
  drained();
  EXPECT_EQ(stored_usage(1), 700);
  EXPECT_LT(stored_usage(1), cap);
}

// The share is split off a cap large enough only; without a cap there is none.
TEST(CollectQuotaShare, ShareOfACap) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 0}, {-1, 0}, {100, kQuotaShareFloor}, {2000, kQuotaShareFloor}, {100000, 1562}};
  for (const auto& [cap, share] : cases) EXPECT_EQ(quota_block_share(cap), share) << cap;
  QuotaShares shares;
  const util::ClientKey a = util::client_key("198.51.100.1");
  EXPECT_TRUE(shares.spend(1, a, 150, 150, 1'000'000));  // a cap at the floor is not split
  EXPECT_TRUE(shares.spend(1, a, 150, 150, 1'000'000));
  EXPECT_EQ(shares.blocks(), 0u);
}

// The counters are bounded, and a full table lets a block of the prefix with the most counters go:
// a client of many blocks pushes out only its own, whose prefix still holds what it spent; a day
// later everyone starts over.
TEST(CollectQuotaShare, FullTablePushesOutTheHeaviestPrefix) {
  QuotaShares shares(3);
  const int64_t cap = 100000, t = 1'000'000'000;
  const int64_t share = quota_block_share(cap);
  const util::ClientKey other = util::client_key("203.0.113.5");
  ASSERT_TRUE(shares.spend(1, other, share, cap, t));
  for (int i = 1; i <= 20; ++i)
    EXPECT_TRUE(shares.spend(1, util::client_key("2001:db8:1:" + std::to_string(i) + "::1"), 10, cap, t))
        << i;
  EXPECT_EQ(shares.blocks(), 3u);
  EXPECT_FALSE(shares.spend(1, other, 1, cap, t));  // still counted
  // The /48 still holds the 200 its pushed-out blocks spent.
  const util::ClientKey x = util::client_key("2001:db8:1:98::1"), y = util::client_key("2001:db8:1:99::1");
  EXPECT_TRUE(shares.spend(1, x, share, cap, t));
  EXPECT_FALSE(shares.spend(1, y, share, cap, t));
  EXPECT_TRUE(shares.spend(1, y, kQuotaSharePrefixBlocks * share - 200 - share, cap, t));
  EXPECT_TRUE(shares.spend(1, other, 1, cap, t + 86400));
  EXPECT_EQ(shares.blocks(), 1u);
}

// Concurrent batches overshoot the cap by the last batch let in, no more: each accepted batch
// holds its events against the cap until it is stored.
TEST_F(CollectTest, ConcurrentBatchesOvershootTheCapByOneBatchAtMost) {
  exec("UPDATE zb_users SET max_events_month = 10 WHERE id = 1");
  // The store waits on the usage row, so that every request is checked before any is stored.
  const std::string month = local_month_key(now_unix());
  exec("INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES (1, 5, '" +
       month + "', 0, 0)");
  auto tx = db->raw_pool().begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->query("SELECT event_count FROM zb_usage_monthly WHERE site_id = 5 FOR UPDATE"));
  std::atomic<int> accepted{0}, over{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 40; ++i) {
    senders.emplace_back([&, i] {
      auto r = server.request("POST", "/collect", {{"X-Forwarded-For", "198.51.102." + std::to_string(i)}},
                              pageviews("sk_open", 4));
      if (r && r->status == 200) ++accepted;
      if (r && r->status == 429 && r->body.find("quota exceeded") != std::string::npos) ++over;
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(tx->commit());
  drained();
  EXPECT_EQ(accepted.load(), 3);  // 0, 4 and 8 were below 10
  EXPECT_EQ(over.load(), 37);
  EXPECT_EQ(stored_usage(1), 12);
  EXPECT_EQ(collect_lookup_cache().reserved({1, month}), 0);
}

// A batch of which nothing could be stored gives its reservation back.
TEST_F(CollectTest, ABatchThatStoresNothingGivesItsReservationBack) {
  exec("UPDATE zb_users SET max_events_month = 3 WHERE id = 1");
  const std::string month = local_month_key(now_unix());
  const std::string typeless = R"({"site_key":"sk_quota","events":[{"type":" "},{},{"type":""},null]})";
  EXPECT_EQ(post(typeless).status, 200);
  drained();
  EXPECT_EQ(collect_lookup_cache().reserved({1, month}), 0);
  EXPECT_EQ(post(pageviews("sk_quota", 3)).status, 200);
  drained();
  EXPECT_EQ(stored_usage(1), 3);
  EXPECT_EQ(post(pageviews("sk_quota")).status, 429);
}

// The body may be nested as deep as outside JSON may be (util::kJsonMaxDepth: the object, the
// list and the event take three levels); one level more is refused before it is parsed, and a
// body nested far deeper cannot bring the server down.
TEST_F(CollectTest, NestingDeeperThanTheLimitIsRefused) {
  dir.write("config.json",
            R"({"collect":{"max_body_bytes":65536,"max_batch_events":4,"rate_per_minute":5}})");
  ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
  auto nested = [](int levels) {
    return R"({"site_key":"sk_open","events":[{"type":"custom","deep":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]}";
  };
  const int fits = util::kJsonMaxDepth - 3;
  auto ok = post(nested(fits), from("198.51.103.1"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  for (int levels : {fits + 1, 19000}) {
    auto r = post(nested(levels), from("198.51.103.2"));
    EXPECT_EQ(r.status, 400) << levels;
    EXPECT_NE(r.body.find("invalid json: nested deeper than 64 levels"), std::string::npos) << r.body;
  }
  drained();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + EventTableForUnix(0) + " WHERE site_id = 5"), 1);
}

TEST_F(CollectTest, MixedBatchIsStoredWithSessionAndUsage) {
  const std::string body = R"({"site_key":"sk_open","sent_at":1,"events":[
    {"type":" PageView ","path":"/p?token=abc&x=1","referrer":"https://www.google.com/search?q=shoes",
     "vid":"  ","visitor_id":"","sid":"s1","n":1.05,"extra":{"b":1,"a":"<"}},
    {"type":"heartbeat","path":"/p","sid":"s1","vid":"  "},
    {"type":"click","path":"/p","sid":"s1","vid":"  ","selector":"#buy","text":"Buy","rx":10,"ry":10,"rw":0,"rh":5,"vw":1280},
    {"type":"   "}
  ]})";
  auto r = post(body, {{"User-Agent",
                        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/120.0 Safari/537.36"}});
  ASSERT_EQ(r.status, 200) << r.body;
  drained();
  const std::string table = EventTableForUnix(0);
  auto rows = db->GetAllPrepared(
      "SELECT event_type, event_name, path, url_template, channel, search_engine, "
      "search_keyword, visitor_id, session_id, props_json FROM " +
      table + " ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const auto& pv = (*rows)[0];
  EXPECT_EQ(db::toStr(pv["event_type"]), "pageview");
  EXPECT_EQ(db::toStr(pv["event_name"]), "pageview");
  EXPECT_EQ(db::toStr(pv["path"]), "/p?x=1");
  EXPECT_EQ(db::toStr(pv["url_template"]), "/p");
  EXPECT_EQ(db::toStr(pv["channel"]), "organic_search");
  EXPECT_EQ(db::toStr(pv["search_keyword"]), "shoes");
  EXPECT_EQ(db::toStr(pv["visitor_id"]), "  ");
  EXPECT_EQ(
      db::toStr(pv["props_json"]),
      R"({"extra":{"a":"\u003c","b":1},"n":1.05,"path":"/p?x=1","referrer":"https://www.google.com/search?q=shoes","sid":"s1","type":" PageView ","vid":"  ","visitor_id":""})");
  // The box is invalid (too small): its members are dropped; the text is the label.
  EXPECT_EQ(db::toStr((*rows)[2]["props_json"]),
            R"({"path":"/p","selector":"#buy","sid":"s1","text":"Buy","type":"click","vid":"  "})");

  auto s =
      row("SELECT landing_path, exit_path, page_count, bounce, duration_sec, channel, is_new_visitor, "
          "ip_hash, browser FROM zb_sessions WHERE site_id = 5 AND session_id = 's1'");
  EXPECT_EQ(db::toStr(s["landing_path"]), "/p?x=1");
  EXPECT_EQ(db::toStr(s["exit_path"]), "/p");
  EXPECT_EQ(db::toInt(s["page_count"]), 1);
  EXPECT_EQ(db::toInt(s["bounce"]), 1);
  EXPECT_EQ(db::toInt(s["duration_sec"]), 15);
  EXPECT_EQ(db::toStr(s["channel"]), "organic_search");
  EXPECT_EQ(db::toInt(s["is_new_visitor"]), 1);
  EXPECT_EQ(db::toStr(s["ip_hash"]).size(), 32u);
  EXPECT_EQ(db::toStr(s["browser"]), "Chrome");
  EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE user_id = 1 AND site_id = 5"), 3);
}

// A page opened from a tagged link is stored under its own path: the campaign values are in
// their columns, the tags and click ids gone from the path, the template, the session's pages
// and the stored event.
TEST_F(CollectTest, CampaignTagsAreNoPartOfTheStoredPath) {
  const std::string body = R"({"site_key":"sk_open","events":[
    {"type":"pageview","sid":"c1","utm_source":"news","utm_medium":"email",
     "path":"/index.html?utm_source=news&utm_medium=email&gclid=G1&ref=mail"},
    {"type":"pageview","sid":"c1","path":"/contact.html?order=1&fbclid=F1"},
    {"type":"pageview","sid":"c2","path":"/repo?ref=main"}
  ]})";
  ASSERT_EQ(post(body).status, 200);
  drained();
  auto rows =
      db->GetAllPrepared("SELECT path, url_template, utm_source, utm_medium, channel, props_json FROM " +
                         EventTableForUnix(0) + " WHERE site_id = 5 ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(db::toStr((*rows)[0]["path"]), "/index.html");
  EXPECT_EQ(db::toStr((*rows)[0]["url_template"]), "/index.html");
  EXPECT_EQ(db::toStr((*rows)[0]["utm_source"]), "news");
  EXPECT_EQ(db::toStr((*rows)[0]["utm_medium"]), "email");
  EXPECT_EQ(db::toStr((*rows)[0]["channel"]), "campaign");
  EXPECT_EQ(db::toStr((*rows)[1]["path"]), "/contact.html?order=1");
  EXPECT_EQ(db::toStr((*rows)[2]["path"]), "/repo?ref=main");  // "ref" alone is the page's own
  for (const auto& r : *rows) {
    EXPECT_EQ(db::toStr(r["props_json"]).find("gclid"), std::string::npos) << db::toStr(r["props_json"]);
    EXPECT_EQ(db::toStr(r["props_json"]).find("fbclid"), std::string::npos) << db::toStr(r["props_json"]);
  }
  auto s = row("SELECT landing_path, exit_path FROM zb_sessions WHERE site_id = 5 AND session_id = 'c1'");
  EXPECT_EQ(db::toStr(s["landing_path"]), "/index.html");
  EXPECT_EQ(db::toStr(s["exit_path"]), "/contact.html?order=1");
}

// Campaign tags that only the page address carries are not lost with the path's tags: a value
// the event leaves blank is the address's, one the event gives stays the event's.
TEST_F(CollectTest, CampaignTagsOfThePageAddressFillWhatTheEventLeavesBlank) {
  const std::string body = R"({"site_key":"sk_open","events":[
    {"type":"pageview","sid":"t1","utm_source":"","utm_medium":" ",
     "path":"/a?utm_source=news&utm_medium=email&utm_campaign=spring%20sale"},
    {"type":"pageview","sid":"t2","utm_source":"partner",
     "path":"https://shop.example/b?utm_source=news&utm_term=+&utm_content=banner"},
    {"type":"pageview","sid":"t3","path":"/c?x=1"}
  ]})";
  ASSERT_EQ(post(body).status, 200);
  drained();
  auto rows = db->GetAllPrepared(
      "SELECT path, utm_source, utm_medium, utm_campaign, utm_term, utm_content, channel FROM " +
      EventTableForUnix(0) + " WHERE site_id = 5 ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const std::vector<std::vector<std::string>> want = {
      {"/a", "news", "email", "spring sale", "", "", "campaign"},
      {"/b", "partner", "", "", "", "banner", "campaign"},
      {"/c?x=1", "", "", "", "", "", "direct"},
  };
  const char* columns[] = {"path",     "utm_source",  "utm_medium", "utm_campaign",
                           "utm_term", "utm_content", "channel"};
  for (size_t i = 0; i < want.size(); ++i) {
    for (size_t c = 0; c < std::size(columns); ++c) {
      EXPECT_EQ(db::toStr((*rows)[i][columns[c]]), want[i][c]) << i << " " << columns[c];
    }
  }
  EXPECT_EQ(
      db::toStr(row("SELECT channel FROM zb_sessions WHERE site_id = 5 AND session_id = 't1'")["channel"]),
      "campaign");
}

// Referrers on the site's own hosts (its domain, its allowed hosts, their "www." and other
// subdomains) are moves within the site: direct, not referral. The agent is read once for the
// batch: a crawler's events are all bots'.
TEST_F(CollectTest, OwnSiteReferrersAreDirect) {
  exec(
      "INSERT INTO zb_sites (id, user_id, site_key, domain, collect_enabled, status) VALUES "
      "(8, 1, 'sk_own', 'example.com', 1, 1)");
  exec("INSERT INTO zb_site_origins (site_id, origin_or_host) VALUES (8, 'shop.test')");
  const std::string body = R"({"site_key":"sk_own","events":[
    {"type":"pageview","path":"/a","referrer":"https://www.example.com/home"},
    {"type":"pageview","path":"/b","referrer":"https://blog.shop.test/post"},
    {"type":"pageview","path":"/c","referrer":"https://shop.test/"},
    {"type":"pageview","path":"/d","referrer":"https://notshop.test/"}
  ]})";
  const std::string chrome =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
      "Safari/537.36";
  ASSERT_EQ(post(body, {{"Origin", "https://shop.test"}, {"User-Agent", chrome}}).status, 200);
  ASSERT_EQ(post(body, {{"Origin", "https://shop.test"}, {"User-Agent", "curl/8.5.0"}}).status, 200);
  drained();
  auto rows = db->GetAllPrepared("SELECT path, channel, is_bot FROM " + EventTableForUnix(0) +
                                 " WHERE site_id = 8 ORDER BY is_bot, id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 8u);
  const char* want[] = {"direct", "direct", "direct", "referral"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(db::toStr((*rows)[i]["channel"]), want[i]) << db::toStr((*rows)[i]["path"]);
    EXPECT_EQ(db::toInt((*rows)[i]["is_bot"]), 0);
    EXPECT_EQ(db::toStr((*rows)[i + 4]["channel"]), "bot");
    EXPECT_EQ(db::toInt((*rows)[i + 4]["is_bot"]), 1);
  }
}

// The lookup cache's clock, moved by the test.
struct MovedCacheClock {
  static inline std::atomic<int64_t> now_ms{1'000'000'000};
  MovedCacheClock() {
    detail::set_collect_cache_clock([] { return now_ms.load(); });
  }
  ~MovedCacheClock() { detail::set_collect_cache_clock(nullptr); }
};

// The site lookups are kept for at most 2 s: a paused site is still taken while its kept row is
// younger, and refused once the row is 2 s old (on a clock the test moves).
TEST_F(CollectTest, SiteChangesReachTheEndpointWithinTwoSeconds) {
  MovedCacheClock moved;
  auto& now_ms = MovedCacheClock::now_ms;
  exec("INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (8, 1, 'sk_cache', '')");
  const std::string body = R"({"site_key":"sk_cache","events":[{"type":"pageview"}]})";
  ASSERT_EQ(post(body).status, 200);
  exec("UPDATE zb_sites SET collect_enabled = 0 WHERE id = 8");
  now_ms += kCollectCacheMillis - 1;
  EXPECT_EQ(post(body).status, 200);
  now_ms += 1;
  EXPECT_EQ(post(body).status, 403);
}

// A kept site row or owner usage older than the read-ahead age still serves the request, and is
// read again in the background: the change made meanwhile arrives before the old entry runs out.
TEST_F(CollectTest, KeptLookupsAreReadAheadOfTheirEnd) {
  MovedCacheClock moved;
  auto& now_ms = MovedCacheClock::now_ms;
  exec("INSERT INTO zb_users (id, username, status, max_events_month) VALUES (9, 'u9', 1, 100)");
  exec("INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (9, 9, 'sk_ahead', '')");
  const std::string body = R"({"site_key":"sk_ahead","events":[{"type":"pageview"}]})";
  ASSERT_EQ(post(body).status, 200);
  drained();
  CollectLookupCache& cache = collect_lookup_cache();
  const UsageKey usage{9, local_month_key(now_unix())};
  ASSERT_EQ(cache.usage(usage, now_ms), 1);
  // Elsewhere meanwhile: the site gets a host, and another process stores 50 events of the owner.
  exec("INSERT INTO zb_site_origins (site_id, origin_or_host) VALUES (9, 'ahead.test')");
  exec("UPDATE zb_usage_monthly SET event_count = event_count + 50 WHERE user_id = 9");
  now_ms += kCollectRefreshAheadMillis - 1;
  ASSERT_EQ(post(body).status, 200);
  EXPECT_TRUE(cache.site("sk_ahead", now_ms)->origins.empty());  // not old enough to be read ahead
  now_ms += 1;
  ASSERT_EQ(post(body).status, 200);  // served by the kept entries, which are read again
  EXPECT_TRUE(test::eventually([&] {
    auto site = cache.site("sk_ahead", now_ms);
    return site && site->origins == std::vector<std::string>{"ahead.test"};
  }));
  EXPECT_TRUE(test::eventually([&] { return cache.usage(usage, now_ms) >= 52; }));
  // The fresh entries are those used now, also after the old ones would have run out.
  now_ms += kCollectCacheMillis - kCollectRefreshAheadMillis;
  EXPECT_EQ(post(body, {{"Origin", "https://elsewhere.test"}}).status, 403);
  EXPECT_EQ(post(body, {{"Origin", "https://ahead.test"}}).status, 200);
}

// A database that hangs (its link passes nothing on) holds no request: a site whose kept row ran
// out goes by it, a key never read answers 503 after a short wait, and neither waits for the
// database; once it answers again, the fresh row is used.
TEST_F(CollectTest, AHungDatabaseHoldsNoRequest) {
  test::TcpProxy proxy(static_cast<uint16_t>(std::stoi(config.database.port)));
  through(proxy);
  if (HasFatalFailure()) return;
  MovedCacheClock moved;
  auto& now_ms = MovedCacheClock::now_ms;
  const std::string open = R"({"site_key":"sk_open","events":[{"type":"pageview"}]})";
  const std::string fresh = R"({"site_key":"sk_quota","events":[{"type":"pageview"}]})";
  ASSERT_EQ(post(open).status, 200);
  drained();
  now_ms += kCollectCacheMillis;
  proxy.hang(true);
  EXPECT_EQ(post(open).status, 200);
  EXPECT_EQ(post(open).status, 200);
  auto refused = post(fresh);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("unavailable"), std::string::npos);
  proxy.hang(false);
  int client = 0;  // each try from a client of its own: keys not yet known have a small rate
  EXPECT_TRUE(test::eventually(
      [&] { return post(fresh, from("198.51.100." + std::to_string(++client))).status == 200; }));
  drained();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + EventTableForUnix(0) + " WHERE site_id IN (5, 6)"), 4);
}

// A full journal answers 503 before anything is accepted, and before the body is decoded:
// nothing of the refused batch is stored, the kept ones are.
TEST_F(CollectTest, FullJournalAnswersUnavailable) {
  // A site of its own: the rate map outlives each test.
  exec(
      "INSERT INTO zb_sites (id, user_id, site_key, domain, collect_enabled, status) VALUES "
      "(7, 1, 'sk_queue', '', 1, 1)");
  const std::string month = local_month_key(now_unix());
  exec("INSERT INTO zb_usage_monthly (user_id, site_id, month, event_count, updated_at) VALUES (1, 7, '" +
       month + "', 0, 0)");
  auto batch = [](const std::string& name) {
    return R"({"site_key":"sk_queue","events":[{"type":"custom","event_name":")" + name + R"("}]})";
  };
  // Room for the segment's start and two batches as the journal keeps them, not three.
  const size_t entry = 8 + encode_accepted_batch({new_collect_batch_id(), 7, 1, now_unix(), month, "",
                                                  "127.0.0.1", batch("first")})
                               .size();
  stop_collect_store();
  ASSERT_TRUE(start_collect_store(
      {.journal_dir = dir.str() + "/small", .journal_max_bytes = 8 + 2 * entry + entry / 2, .threads = 1}));
  // Holding the usage row keeps the one store thread waiting inside its first batch.
  auto tx = db->raw_pool().begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->query("SELECT event_count FROM zb_usage_monthly WHERE site_id = 7 FOR UPDATE"));
  EXPECT_EQ(post(batch("first")).status, 200);
  // The thread's usage upsert is running, so it waits for the row.
  ASSERT_TRUE(test::eventually([&] {
    return scalar(
               "SELECT COUNT(*) FROM information_schema.processlist "
               "WHERE info LIKE 'INSERT INTO zb_usage_monthly%'") > 0;
  }));
  EXPECT_EQ(post(batch("other")).status, 200);  // waits in the journal
  auto refused = post(batch("third"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("unavailable"), std::string::npos);
  // Not decoded at all: a body that is no JSON gets the same answer.
  EXPECT_EQ(post(std::string(batch("third").size(), '{')).status, 503);
  ASSERT_TRUE(tx->commit());
  drained();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + EventTableForUnix(0) + " WHERE site_id = 7"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + EventTableForUnix(0) + " WHERE event_name = 'third'"), 0);
  EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE site_id = 7"), 2);
  // With the two settled there is room again (refusals for the room use up no rate).
  EXPECT_TRUE(test::eventually([&] { return post(batch("third")).status == 200; }));
}

// Batches the pool takes together are stored as if one after another: the same session rows
// (a session spread over several batches folded in order), usage and events.
TEST_F(CollectTest, BatchesStoredTogetherEqualBatchesStoredOneByOne) {
  const int64_t t = now_unix() - 600;
  auto events =
      [&](std::initializer_list<std::tuple<const char*, const char*, const char*, const char*, int>> list) {
        std::vector<nlohmann::json> out;
        for (const auto& [type, sid, vid, path, dt] : list)
          out.push_back(collect_event_value(
              Json{{"type", type}, {"sid", sid}, {"vid", vid}, {"path", path}, {"ts", t + dt}}));
        return out;
      };
  const std::vector<std::vector<nlohmann::json>> batches = {
      events({{"heartbeat", "s2", "v2", "/h", 0}, {"pageview", "s1", "v1", "/a", 1}}),
      events({{"heartbeat", "s1", "v1", "/a", 20},
              {"pageview", "s1", "v1", "/b", 30},
              {"pageview", "s2", "v2", "/x", 31}}),
      events({{"click", "s1", "v1", "/c", 40},
              {"heartbeat", "s2", "v2", "/x", 45},
              {"pageview", "s3", "v1", "/d", 50}}),
  };
  auto prepared = [&](int64_t site, const std::vector<nlohmann::json>& evs, const std::string& ip) {
    CollectBatch b{site,   1,
                   evs,    "Mozilla/5.0 (X11; Linux x86_64) Firefox/125.0",
                   ip,     local_month_key(t),
                   t + 60, new_collect_batch_id()};
    return prepare_collect_batch(b);
  };
  // One group holding the batches of two sites, interleaved; then the same batches one by one.
  std::vector<PreparedBatch> together;
  for (size_t i = 0; i < batches.size(); ++i) {
    for (int64_t site : {7, 5}) together.push_back(prepared(site, batches[i], i == 0 ? "" : "10.0.0.1"));
  }
  std::vector<const PreparedBatch*> group;
  for (const auto& p : together) group.push_back(&p);
  ASSERT_TRUE(store_with_retry(*db, group));  // the retry makes a month table a former test database had
  for (size_t i = 0; i < batches.size(); ++i) {
    const PreparedBatch p = prepared(6, batches[i], i == 0 ? "" : "10.0.0.1");
    ASSERT_TRUE(store_with_retry(*db, {&p}));
  }

  auto sessions = [&](int64_t site) {
    std::vector<std::string> out;
    auto rows = db->GetAllPrepared(
        "SELECT session_id, visitor_id, landing_path, exit_path, page_count, duration_sec, bounce, "
        "is_new_visitor, "
        "started_at, ended_at, ip_hash <> '' AS has_ip FROM zb_sessions WHERE site_id = ? ORDER BY "
        "session_id",
        {site});
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      std::string line;
      for (auto [name, value] : r) line += name + "=" + db::toStr(value) + " ";
      out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(sessions(5), sessions(6));
  EXPECT_EQ(sessions(7), sessions(6));
  EXPECT_EQ(sessions(5).size(), 3u);
  auto s1 =
      row("SELECT page_count, duration_sec, exit_path, is_new_visitor FROM zb_sessions WHERE site_id = 5 AND "
          "session_id = 's1'");
  EXPECT_EQ(db::toInt(s1["page_count"]), 2);
  EXPECT_EQ(db::toInt(s1["duration_sec"]), 39);  // from the page view at 1 to the click at 40
  EXPECT_EQ(db::toStr(s1["exit_path"]), "/c");
  auto s2 =
      row("SELECT page_count, duration_sec, landing_path FROM zb_sessions WHERE site_id = 5 AND session_id = "
          "'s2'");
  // The first heartbeat made the row; the page view at 31 and a heartbeat after it.
  EXPECT_EQ(db::toInt(s2["duration_sec"]), 46);
  EXPECT_EQ(db::toStr(s2["landing_path"]), "/h");
  EXPECT_EQ(scalar("SELECT is_new_visitor FROM zb_sessions WHERE site_id = 5 AND session_id = 's3'"), 0);
  EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE site_id = 5"), 8);
  EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE site_id = 6"), 8);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + EventTableForUnix(t) + " WHERE site_id = 5"), 8);
}

// A batch stored again is stored once: its id went into zb_collect_batches with its rows, and a
// batch that may be stored already is looked up before it is written.
TEST_F(CollectTest, BatchStoredAgainIsStoredOnce) {
  const int64_t t = now_unix();
  auto make = [&](const std::string& name) {
    CollectBatch b{9,
                   1,
                   {collect_event_value(Json{{"type", "custom"}, {"event_name", name}})},
                   "",
                   "",
                   local_month_key(t),
                   t,
                   new_collect_batch_id()};
    return prepare_collect_batch(b);
  };
  PreparedBatch a = make("a"), b = make("b"), c = make("c"), d = make("d");
  const PreparedBatch d_again = d;  // its sender's second copy
  ASSERT_TRUE(store_with_retry(*db, {&a}));
  struct Case {
    const char* what;
    std::vector<const PreparedBatch*> group;
    bool flagged;
  } cases[] = {
      {"stored again", {&a}, false},
      {"stored again, flagged", {&a}, true},
      {"with a new one", {&b, &a}, false},
      {"new one, flagged", {&c}, true},
      {"twice in one group", {&d, &d_again}, false},
  };
  for (const auto& k : cases) {
    for (const PreparedBatch* p : k.group) const_cast<PreparedBatch*>(p)->maybe_stored = k.flagged;
    EXPECT_TRUE(store_with_retry(*db, k.group)) << k.what;
  }
  const std::string table = EventTableForUnix(t);
  for (const char* name : {"a", "b", "c", "d"})
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + table + " WHERE event_name = ?", {name}), 1) << name;
  EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE site_id = 9"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_collect_batches"), 4);
}

// A batch its sender names (batch_id, kept across its retries) is stored once per site and name,
// however often it arrives: sent again at once, after it was stored, after the store restarted.
// Other names, no name, or a name that is not one (too short or long, other characters, not
// text): each copy is stored.
TEST_F(CollectTest, BatchSentAgainUnderItsIdIsStoredOncePerSite) {
  exec(
      "INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (11, 1, 'sk_named', ''), (12, 1, "
      "'sk_twin', '')");
  int client = 0;  // each copy from a client of its own: the rate does not count them together
  auto send = [&](const std::string& key, const std::string& name, const Json& id,
                  const std::string& member = "batch_id") {
    Json body = {{"site_key", key},
                 {"events", Json::array({Json{{"type", "custom"}, {"event_name", name}},
                                         Json{{"type", "custom"}, {"event_name", name}}})}};
    if (!id.is_null()) body[member] = id;
    EXPECT_EQ(post(util::json_encode(body), from("203.0.113." + std::to_string(++client))).status, 200)
        << name;
  };
  auto stored = [&](const std::string& name) {
    return scalar("SELECT COUNT(*) FROM " + EventTableForUnix(0) + " WHERE event_name = ?", {name}) / 2;
  };
  const std::string id = "3f2a9c41d07e4b8a9e6c55b1f0d2a7c8";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Json>> copies;  // site key, batch_id
    int64_t stored;
  } cases[] = {
      {"twice", {{"sk_named", id}, {"sk_named", id}}, 1},
      {"five times at once",
       {{"sk_named", id + "-5"},
        {"sk_named", id + "-5"},
        {"sk_named", id + "-5"},
        {"sk_named", id + "-5"},
        {"sk_named", id + "-5"}},
       1},
      {"the same name on two sites", {{"sk_named", id + "-2"}, {"sk_twin", id + "-2"}}, 2},
      {"two names", {{"sk_named", id + "-a"}, {"sk_named", id + "-b"}}, 2},
      {"no name", {{"sk_named", nullptr}, {"sk_named", nullptr}}, 2},
      {"too short", {{"sk_named", "abcdef0123456"}, {"sk_named", "abcdef0123456"}}, 2},
      {"too long", {{"sk_named", std::string(65, 'a')}, {"sk_named", std::string(65, 'a')}}, 2},
      {"other characters", {{"sk_named", id + " x"}, {"sk_named", id + " x"}}, 2},
      {"not text", {{"sk_named", 12345678901234567}, {"sk_named", 12345678901234567}}, 2},
  };
  for (const auto& c : cases) {
    for (const auto& [key, batch_id] : c.copies) send(key, c.name, batch_id);
    drained();
  }
  for (const auto& c : cases) EXPECT_EQ(stored(c.name), c.stored) << c.name;
  // The member's name in any letter case, like the others.
  send("sk_named", "case", id + "-c", "Batch_ID");
  send("sk_named", "case", id + "-c");
  drained();
  EXPECT_EQ(stored("case"), 1);
  // Stored, then sent again to a store started anew: looked up, not stored again.
  stop_collect_store();
  ASSERT_TRUE(start_collect_store({.journal_dir = dir.str() + "/journal", .threads = 2}));
  send("sk_named", "twice", id);
  drained();
  EXPECT_EQ(stored("twice"), 1);
  // The usage counts each batch once.
  int64_t events = 2 * stored("case");
  for (const auto& c : cases) events += 2 * c.stored;
  EXPECT_EQ(stored_usage(1), events);
}

// Events stored for a day before today (a batch the journal kept over midnight) mark their day
// for the roll-up to count again, in the transaction that stores them; today's events mark nothing.
TEST_F(CollectTest, EventsOfPastDaysMarkTheirDays) {
  const int64_t t = now_unix();
  const int64_t past = add_local_days(t, -2);
  auto make = [&](int64_t received) {
    CollectBatch b{9,
                   1,
                   {collect_event_value(Json{{"type", "pageview"}})},
                   "",
                   "",
                   local_month_key(received),
                   received,
                   new_collect_batch_id()};
    return prepare_collect_batch(b);
  };
  PreparedBatch today = make(t);
  ASSERT_TRUE(store_with_retry(*db, {&today}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_rollup_recount"), 0);
  PreparedBatch late = make(past), later = make(past);
  ASSERT_TRUE(store_with_retry(*db, {&late}));
  EXPECT_EQ(
      scalar("SELECT marks FROM zb_rollup_recount WHERE site_id = 9 AND day = ?", {local_day_text(past)}), 1);
  // Marked again: a pass that counted the first mark leaves this one.
  ASSERT_TRUE(store_with_retry(*db, {&later}));
  EXPECT_EQ(
      scalar("SELECT marks FROM zb_rollup_recount WHERE site_id = 9 AND day = ?", {local_day_text(past)}), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_rollup_recount"), 1);
}

// The link to the database is cut right after a commit went through, before its answer arrives:
// the store thread looks the batch up and does not store it a second time.
TEST_F(CollectTest, CommitWhoseAnswerIsLostIsStoredOnce) {
  test::TcpProxy proxy(static_cast<uint16_t>(std::stoi(config.database.port)));
  through(proxy);
  if (HasFatalFailure()) return;
  exec("INSERT INTO zb_sites (id, user_id, site_key, domain) VALUES (10, 1, 'sk_cut', '')");
  int64_t accepted = 0;
  for (int i = 0; i < 5; ++i) {
    if (i < 3) proxy.cut_after_commits(1);
    const std::string body = R"({"site_key":"sk_cut","events":[{"type":"custom","event_name":"c)" +
                             std::to_string(i) + R"("},{"type":"custom","event_name":"d)" +
                             std::to_string(i) + R"("}]})";
    if (post(body).status == 200) accepted += 2;
    drained();
  }
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(proxy.cuts(), 3);
  const std::string table = EventTableForUnix(0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + table + " WHERE site_id = 10"), accepted);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT event_name) FROM " + table + " WHERE site_id = 10"), accepted);
  EXPECT_EQ(scalar("SELECT event_count FROM zb_usage_monthly WHERE site_id = 10"), accepted);
}

// A start while the database was down took batches by the sites snapshot; once it answers, those
// of a site that stopped collecting meanwhile are dropped, told in one line per site with their
// numbers however many there are (once the site's drops have paused, and at the latest at the
// stop), and those of a live site are stored.
TEST_F(CollectTest, BatchesOfSitesThatNoLongerCollectAreToldInOneLinePerSite) {
  stop_collect_store();
  const std::string journal = dir.str() + "/left";
  const int64_t t = now_unix();
  const struct {
    int64_t site;
    int batches;
  } left[] = {{2, 300}, {1, 4}, {4, 1}, {2, 20}};
  {
    auto j = CollectJournal::Open({.dir = journal});
    ASSERT_TRUE(j) << j.error().message;
    for (const auto& l : left) {
      for (int i = 0; i < l.batches; ++i) {
        AcceptedBatch b;
        b.batch_id = new_collect_batch_id();
        b.site_id = l.site;
        b.owner_id = 1;
        b.received_at = t;
        b.month = local_month_key(t);
        b.body = R"({"site_key":"k","events":[{"type":"pageview"},{"type":"pageview"}]})";
        b.recheck = true;
        std::promise<Result<void>> synced;
        (*j)->append(encode_accepted_batch(b), [&](Result<void> r) { synced.set_value(std::move(r)); });
        ASSERT_TRUE(synced.get_future().get());
      }
    }
  }
  test::LogCapture log;
  ASSERT_TRUE(start_collect_store({.journal_dir = journal, .threads = 2}));
  drained();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + EventTableForUnix(t) + " WHERE site_id = 1"), 8);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + EventTableForUnix(t) + " WHERE site_id <> 1"), 0);
  // Told without a stop once the drops have paused.
  EXPECT_TRUE(test::eventually([&] { return log.count("no longer collects") == 2; })) << log.count("dropped");
  stop_collect_store();
  EXPECT_EQ(log.count("no longer collects"), 2u);
  EXPECT_EQ(log.count("[collect] batch dropped: site=2 batches=320 events=640 no longer collects"), 1u);
  EXPECT_EQ(log.count("[collect] batch dropped: site=4 batches=1 events=2 no longer collects"), 1u);
}

}  // namespace
}  // namespace zb::pipeline
