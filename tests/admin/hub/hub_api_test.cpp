// The console's hub routes against a loopback fake hub.
#include "admin/hub/hub_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "../console_fixture.h"
#include "admin/hub/hub_detail.h"
#include "admin/hub/hub_state.h"
#include "core/brand.h"
#include "support/log_capture.h"
#include "util/fs.h"

namespace zb::admin::testing {
namespace {

// One hub endpoint: the reply it gives, how often it was asked and its last query.
struct FakeEndpoint {
  // The mutex is taken both by reply on the test thread and by the handler when the fake hub
  // serves a request, so a reply is never half changed while it is being sent.
  std::mutex mu;
  int status = 200;
  std::string body;
  std::string last_query;
  // calls is atomic so the tests can read it directly, without taking mu.
  std::atomic<int> calls{0};

  // Each later request to this endpoint gets this status and body until reply is called again.
  void reply(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  http::Handler handler() {
    // The lambda captures this, so the endpoint must outlive the server holding the handler; the
    // fixture stops hub in TearDown before the endpoint members are destroyed.
    return [this](http::Request& r, http::Response& w) {
      std::lock_guard lock(mu);
      ++calls;
      // Tests compare the raw query as one exact string, so both parameter order and encoding
      // count.
      last_query = r.raw_query;
      w.status = status;
      w.headers.set("Content-Type", "application/json");
      w.body = body;
    };
  }
};

// A loopback port that nothing listens on.
uint16_t closed_port() {
  // Starting and then stopping a server gives a loopback port with no listener, so a request to it
  // fails to connect.
  test::TestServer s;
  s.start();
  uint16_t port = s.port();
  s.stop();
  return port;
}

class HubRoutesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // If the base fixture failed fatally, the fake hub is not started.
    if (HasFatalFailure()) return;
    core::SetProjectRoot(dir.str());  // the cache directory of this test
    hub.router.handle("GET /api/v1/notices", notices.handler());
    hub.router.handle("GET /api/v1/version", version.handler());
    hub.start();
    // Every hub route now reaches this loopback server; the outage tests later swap in a closed
    // port.
    hub::detail::set_hub_base_for_tests("http://127.0.0.1:" + std::to_string(hub.port()) + "/");
  }
  void TearDown() override {
    // Clearing the base keeps later tests from aiming at this test's stopped server.
    hub::detail::set_hub_base_for_tests("");
    hub.stop();
    ConsoleTest::TearDown();
  }

  // get always sends as admin, the identity GuardsAndMethods shows to pass the guard.
  test::HttpReply get(const std::string& target) { return send("GET", target, &admin); }
  // A missing cache file reads as an empty string.
  std::string cache_file(const std::string& name) {
    auto t = util::read_file(dir.str() + "/cache/" + name);
    return t ? *t : std::string();
  }
  // A missing or unparseable file yields a default Json value instead of failing the read.
  Json state_file(const std::string& name) {
    auto j = util::json_parse(cache_file(name));
    return j ? *j : Json();
  }
  // Members are sent out of key order (zeta before alpha, y before x) so a test can see whether
  // the console rewrites the reply.
  std::string version_reply(const std::string& latest_json) {
    return R"({"success":true,"message":"m","data":{"zeta":1,"latest":)" + latest_json +
           R"(,"has_update":true,"alpha":{"y":2,"x":1}}})";
  }

  // The console answers with this body when the hub gives no usable version reply: the build
  // version as current, has_update false and an empty latest.
  static std::string fallback() {
    return R"({"success":true,"data":{"current":")" + core::get_build_version() +
           R"(","has_update":false,"latest":""}})";
  }

  test::TestServer hub;
  FakeEndpoint notices, version;
};

TEST_F(HubRoutesTest, GuardsAndMethods) {
  for (std::string path : {"/admin/notices-proxy", "/admin/version-check", "/admin/version-dismiss"}) {
    auto anon = send("GET", path, nullptr);
    EXPECT_EQ(anon.status, 401) << path;
    EXPECT_EQ(body_json(anon)["success"], false) << path;
    // A signed-in member and other_gid1 are both refused with 403, unlike the anonymous 401.
    EXPECT_EQ(send("GET", path, &member).status, 403) << path;
    EXPECT_EQ(send("GET", path, &other_gid1).status, 403) << path;
    // A post without the form token stops at the guard.
    EXPECT_EQ(send("POST", path, &admin, "").status, 403) << path;
  }
  // With the form token, requests get past the guard, so the method check is what answers.
  test::HeaderList token = {{"X-CSRF-Token", std::string(kCSRF)}};
  for (std::string method : {"POST", "PUT", "DELETE", "HEAD"}) {
    for (std::string path : {"/admin/notices-proxy", "/admin/version-check"}) {
      auto r = send(method, path, &admin, "", token);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      // A HEAD reply carries no body, so only its status is checked.
      if (method != "HEAD") {
        EXPECT_EQ(r.body, "Method Not Allowed\n") << method << " " << path;
      }
    }
  }
  // The dismiss route does not test the method.
  auto posted = send("POST", "/admin/version-dismiss?type=close", &admin, "", token);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, R"({"success":true,"message":"ok"})"
                         "\n");
  // No guarded, refused or dismiss request reaches the fake hub.
  EXPECT_EQ(notices.calls + version.calls, 0);
}

TEST_F(HubRoutesTest, NoticesPassTheHubsReplyThrough) {
  // Spacing and markup must come back byte for byte, so the proxy passes the body through and does
  // not re-encode it.
  const std::string body = "{ \"success\": true, \"data\": {\"z\":1,\"a\":\"<b>x</b>\"} }";
  notices.reply(200, body);
  auto r = get("/admin/notices-proxy");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  // The console sets its own Content-Type rather than copying the hub's plain application/json.
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(notices.last_query, "limit=20&product=zembrite");
}

TEST_F(HubRoutesTest, NoticesFailuresAnswer502) {
  struct Case {
    int status;
    std::string body;
  };
  // A 500 with a success body still fails, so the status alone decides; a 204 with an empty body
  // fails too.
  for (const Case& c : {Case{404, "{}"}, Case{500, "{\"success\":true}"}, Case{204, ""}}) {
    notices.reply(c.status, c.body);
    auto r = get("/admin/notices-proxy");
    EXPECT_EQ(r.status, 502) << c.status;
    EXPECT_EQ(r.body, R"({"success":false,"error_code":502,"message":"Notices API unavailable."})"
                      "\n")
        << c.status;
  }
  // A reply past the bound counts as unreadable.
  notices.reply(200, std::string(hub::kMaxNoticesBody + 1, ' '));
  // The body is one byte over kMaxNoticesBody.
  EXPECT_EQ(body_json(get("/admin/notices-proxy"))["message"], "Notices API unavailable.");

  test::LogCapture log;
  // A refused connection gives a different message from a bad reply and writes one log line.
  hub::detail::set_hub_base_for_tests("http://127.0.0.1:" + std::to_string(closed_port()));
  auto down = get("/admin/notices-proxy");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, R"({"success":false,"error_code":502,"message":"Failed to fetch notices."})"
                       "\n");
  EXPECT_EQ(log.count("[adminNoticesProxy] failed: "), 1u);
}

TEST_F(HubRoutesTest, VersionCheckIsCachedForTheDay) {
  version.reply(200, version_reply("\"2.0.0\""));
  // Applied to data, the whole object written again with members in key order.
  const std::string answered =
      R"({"data":{"alpha":{"x":1,"y":2},"has_update":true,"latest":"2.0.0","zeta":1},"message":"m","success":true})";
  // The first check asks the hub, answers with the reply rewritten in key order, stores the hub's
  // body and records the success.
  auto first = get("/admin/version-check");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.body, answered);
  EXPECT_EQ(version.calls, 1);
  EXPECT_EQ(version.last_query,
            "current=" + core::get_build_version() + "&product=zembrite&release=" + core::get_build_date());
  // The cache keeps the body as the hub sent it, not the rewritten answer.
  EXPECT_EQ(cache_file("install_ping_version_body.json"), version_reply("\"2.0.0\""));
  Json ping = state_file("install_ping.json");
  // 600 seconds of slack covers a slow run.
  EXPECT_NEAR(ping["last_ok_unix"].get<double>(), static_cast<double>(std::time(nullptr)), 600);
  EXPECT_EQ(ping["last_fail_unix"], 0);
  EXPECT_EQ(ping["fail_count"], 0);
  EXPECT_EQ(ping["product"], "zembrite");
  EXPECT_EQ(ping["version"], core::get_build_version());
  // The state file is written indented by two spaces.
  EXPECT_EQ(cache_file("install_ping.json").substr(0, 4), "{\n  ");

  // Served from the cache for the rest of the day; only fresh=1 asks the hub again.
  version.reply(200, version_reply("\"3.0.0\""));
  // Only an exact fresh=1 bypasses the cache; "?fresh=2&fresh=1" shows the first value is the one
  // read.
  for (std::string q : {"", "?fresh=true", "?fresh=0", "?fresh=1x", "?fresh=2&fresh=1"}) {
    EXPECT_EQ(get("/admin/version-check" + q).body, answered) << q;
    EXPECT_EQ(version.calls, 1) << q;
  }
  auto fresh = get("/admin/version-check?fresh=1");
  EXPECT_EQ(body_json(fresh)["data"]["latest"], "3.0.0");
  EXPECT_EQ(version.calls, 2);
  // The fresh fetch replaced the cache, so a plain request now serves 3.0.0 without asking the
  // hub.
  EXPECT_EQ(body_json(get("/admin/version-check"))["data"]["latest"], "3.0.0");
  EXPECT_EQ(version.calls, 2);

  // A success of an earlier day does not count.
  {
    // The state is saved under install_ping_mutex, as the Locked name of the save call asks.
    std::lock_guard lock(hub::install_ping_mutex());
    hub::installPingState old;
    // A success two days old fails the same-day test, so the next plain request asks the hub.
    old.last_ok_unix = std::time(nullptr) - 2 * 86400;
    ASSERT_TRUE(hub::saveInstallPingStateLocked(old).has_value());
  }
  get("/admin/version-check");
  EXPECT_EQ(version.calls, 3);
}

TEST_F(HubRoutesTest, CutCacheIsServedUnchanged) {
  // The 70000-character pad pushes the reply past kMaxCachedVersionBody.
  std::string big = R"({"success":true,"data":{"latest":"9.9.9","pad":")" + std::string(70000, 'x') + "\"}}";
  version.reply(200, big);
  auto first = get("/admin/version-check");
  // The first answer comes from the whole reply, while only its first kMaxCachedVersionBody bytes
  // are cached.
  EXPECT_EQ(body_json(first)["data"]["latest"], "9.9.9");  // the whole reply, decoded
  std::string cut = big.substr(0, hub::kMaxCachedVersionBody);
  EXPECT_EQ(cache_file("install_ping_version_body.json"), cut);
  auto second = get("/admin/version-check");
  EXPECT_EQ(second.status, 200);
  // The cut text is not valid JSON, yet it is served as it is, with status 200.
  EXPECT_EQ(second.body, cut);
  EXPECT_EQ(version.calls, 1);
}

TEST_F(HubRoutesTest, HubFailureGivesTheFallbackAndKeepsTheState) {
  test::LogCapture log;
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string logged;
  };
  // The 503 case carries a valid body, showing that a bad status alone forces the fallback; the
  // unreadable case has no log line checked.
  const Case cases[] = {
      {"status", 503, version_reply("\"2.0.0\""),
       "[adminVersionCheck] version API returned status: 503 url=http"},
      {"not found", 404, "", "[adminVersionCheck] version API returned status: 404 url=http"},
      {"unreadable", 200, std::string(hub::kMaxVersionBody + 1, '{'), ""},
  };
  for (const auto& c : cases) {
    log.clear();
    version.reply(c.status, c.body);
    auto r = get("/admin/version-check");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, fallback() + "\n") << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(log.count(c.logged), 1u) << c.name;
    }
    // No failure writes either cache file, so nothing counts as a success of the day.
    EXPECT_FALSE(util::path_exists(dir.str() + "/cache/install_ping.json")) << c.name;
    EXPECT_FALSE(util::path_exists(dir.str() + "/cache/install_ping_version_body.json")) << c.name;
  }

  // An earlier success of the day keeps being served; a failed fresh check changes nothing.
  version.reply(200, R"({"success":false,"data":null})");
  // A 200 reply with success false is served unchanged and counts as the day's success.
  EXPECT_EQ(get("/admin/version-check").body, R"({"success":false,"data":null})");
  std::string ping = cache_file("install_ping.json");
  hub::detail::set_hub_base_for_tests("http://127.0.0.1:" + std::to_string(closed_port()));
  log.clear();
  // A forced check against the closed port falls back, logs once and leaves the state file byte
  // for byte.
  EXPECT_EQ(get("/admin/version-check?fresh=1").body, fallback() + "\n");
  EXPECT_EQ(log.count("[adminVersionCheck] request version API failed: "), 1u);
  EXPECT_EQ(cache_file("install_ping.json"), ping);
  EXPECT_EQ(get("/admin/version-check").body, R"({"success":false,"data":null})");
}

TEST_F(HubRoutesTest, DismissUpdatesTheState) {
  const int64_t before = std::time(nullptr);
  // The helper returns the state read back from disk after each dismissal.
  auto dismiss = [&](const std::string& q) {
    auto r = get("/admin/version-dismiss" + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(body_json(r)["message"], "ok") << q;
    return hub::loadVersionDismissState();
  };
  // The type matches regardless of letter case, and v is trimmed: "%201.2.3%20" decodes to " 1.2.3
  // ", which is stored as "1.2.3".
  auto s = dismiss("?type=VERSION&v=%201.2.3%20");
  EXPECT_EQ(s.dismissed_version, "1.2.3");
  EXPECT_EQ(s.close_until, 0);
  EXPECT_GE(s.updated_at, before);

  ASSERT_TRUE(hub::saveVersionDismissState({"1.2.3", 0, 5}).has_value());
  // Without v, a version dismissal keeps the stored version and only renews updated_at.
  s = dismiss("?type=version");
  EXPECT_EQ(s.dismissed_version, "1.2.3");
  EXPECT_EQ(s.close_until, 0);
  EXPECT_GE(s.updated_at, before);

  // Any type other than version, blank or missing included, snoozes for 86400 seconds from now
  // over the stored close_until of 7 and keeps dismissed_version.
  for (std::string q : {"", "?type=close", "?type=%20&v=4.0.0"}) {
    ASSERT_TRUE(hub::saveVersionDismissState({"1.2.3", 7, 5}).has_value());
    s = dismiss(q);
    EXPECT_EQ(s.dismissed_version, "1.2.3") << q;
    EXPECT_GE(s.close_until, before + 86400) << q;
    EXPECT_LE(s.close_until, static_cast<int64_t>(std::time(nullptr)) + 86400) << q;
  }
  Json file = state_file("version_dismiss.json");
  // The state file holds exactly three members.
  EXPECT_EQ(file.size(), 3u);
  EXPECT_EQ(file["dismissed_version"], "1.2.3");
}

TEST_F(HubRoutesTest, DismissFlagRules) {
  const int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    hub::versionDismissState state;
    std::string latest;  // JSON text of data.latest, empty for none
    bool suppressed;
  };
  // The prompt is suppressed while close_until is in the future, or when latest, trimmed of
  // blanks, equals dismissed_version exactly; a leading v or a change of case breaks the match,
  // number 2 matches "2", and null does not match "null".
  const Case cases[] = {
      {"equal", {"1.2.3", 0, 0}, "\"1.2.3\"", true},
      {"blanks around latest", {"1.2.3", 0, 0}, "\" 1.2.3\\t\"", true},
      {"leading v", {"1.2.3", 0, 0}, "\"v1.2.3\"", false},
      {"letter case", {"1.2.3-rc", 0, 0}, "\"1.2.3-RC\"", false},
      {"newer latest", {"1.2.3", 0, 0}, "\"1.2.4\"", false},
      {"number latest", {"2", 0, 0}, "2", true},
      {"nothing dismissed", {"", 0, 0}, "\"\"", false},
      {"no latest", {"1.2.3", 0, 0}, "", false},
      {"null latest", {"null", 0, 0}, "null", false},
      {"snooze wins", {"", now + 100, 0}, "\"5.0.0\"", true},
      {"snooze over", {"1.0.0", now - 1, 0}, "\"5.0.0\"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hub::saveVersionDismissState(c.state).has_value());
    // An empty latest means data has no latest member at all.
    std::string data = c.latest.empty() ? "{}" : "{\"latest\":" + c.latest + "}";
    version.reply(200, R"({"success":true,"data":)" + data + "}");
    // fresh=1 makes each case reach the hub instead of the previous case's cache.
    Json got = body_json(get("/admin/version-check?fresh=1"))["data"];
    if (c.suppressed) {
      EXPECT_EQ(got["suppress_prompt"], true) << c.name;
    } else {
      EXPECT_FALSE(got.contains("suppress_prompt")) << c.name;
    }
  }

  // Neither a null data nor the fallback carries the flag, whatever the state.
  ASSERT_TRUE(hub::saveVersionDismissState({"", now + 100, 0}).has_value());
  version.reply(200, R"({"success":true,"data":null})");
  // The null data is passed through with no flag added, even while the snooze is active.
  EXPECT_EQ(get("/admin/version-check?fresh=1").body, R"({"success":true,"data":null})");
  version.reply(500, "");
  EXPECT_EQ(get("/admin/version-check?fresh=1").body, fallback() + "\n");
}

TEST_F(HubRoutesTest, UnreadableStateReadsAsEmpty) {
  // Malformed JSON and a JSON array both load as empty state.
  dir.write("cache/version_dismiss.json", "{not json");
  dir.write("cache/install_ping.json", "[1]");
  EXPECT_EQ(hub::loadVersionDismissState().dismissed_version, "");
  EXPECT_FALSE(hub::InstallPingDoneToday());
  // A reply without a success member is still served and marks the day's ping as done.
  version.reply(200, R"({"data":{"latest":"1"}})");
  EXPECT_EQ(get("/admin/version-check").body, R"({"data":{"latest":"1"}})");
  EXPECT_TRUE(hub::InstallPingDoneToday());
  // Serving the version check leaves the unreadable dismiss file reading as default.
  EXPECT_EQ(hub::loadVersionDismissState().close_until, 0);
}

}  // namespace
}  // namespace zb::admin::testing
