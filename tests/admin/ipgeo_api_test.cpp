// The IP-library endpoints over a real socket, against a hub on loopback that
// serves the offers and the packages: the hub query's answers, the start's
// refusals, a download to an installed file with its metadata, and the failures
// that must leave the installed file alone.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "admin/hub/hub_detail.h"
#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_policy.h"
#include "console_fixture.h"
#include "support/hub/fake_hub.h"
#include "support/wait.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace zb::admin::testing {
namespace {

namespace fs = std::filesystem;

// A zip holding one stored entry.
std::string zip_of(const std::string& name, const std::string& data) {
  // Builds the archive in memory; zip_source_keep holds the source across zip_close, so the
  // written bytes can be read back after the archive is closed.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
  EXPECT_NE(mem, nullptr);
  zip_source_keep(mem);
  zip_t* z = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  // The last argument 0 means the buffer is borrowed, not freed; data stays alive until zip_close
  // writes the archive.
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
  EXPECT_GE(i, 0);
  // Stored rather than compressed, so the entry's bytes appear in the archive as given.
  zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  // A fixed time stamp: the same entry gives the same bytes (and digest) every time.
  EXPECT_EQ(zip_file_set_mtime(z, static_cast<zip_uint64_t>(i), 1700000000, 0), 0);
  EXPECT_EQ(zip_close(z), 0);
  std::string out;
  zip_stat_t st;
  // After closing, the source holds the finished archive; its size comes from stat, and the bytes
  // are read in a single call.
  EXPECT_EQ(zip_source_stat(mem, &st), 0);
  EXPECT_EQ(zip_source_open(mem), 0);
  out.resize(st.size);
  EXPECT_EQ(zip_source_read(mem, out.data(), st.size), static_cast<zip_int64_t>(st.size));
  zip_source_close(mem);
  // Releases the reference taken by zip_source_keep.
  zip_source_free(mem);
  return out;
}

// Adds a fake hub on loopback that answers the offer query from a map filled by each test and
// records every kind it is asked for.
class IpgeoApiTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    // The download status is process-wide, so it is reset both before and after every test.
    ipgeo::reset_ipgeo_status_for_tests();
    hub.route("/api/v1/ipgeo", [this](const test::HubRequest& r) {
      const std::string kind = util::parse_query(r.query).get("kind");
      std::lock_guard lock(mu);
      kinds_asked.push_back(kind);
      auto it = answers.find(kind);
      // A kind with no answer gets success with null data, which the service reads as no offer.
      return test::HubAnswer::json(it == answers.end() ? R"({"success":true,"data":null})" : it->second);
    });
    // Every hub address is built on the fake hub's origin.
    hub::detail::set_hub_base_for_tests(hub.origin());
    // The packages live on loopback too: a policy that lets this test program
    // reach it.
    ipgeo::package_policy_for_tests() = [](util::AddressPolicy& p) {
      p.special = [](const util::IPAddr& a) { return a.str() != "127.0.0.1" && util::ip_is_special(a); };
    };
  }
  void TearDown() override {
    hub.release();  // a stalled package answer ends, and with it the task
    // Waiting for the task before the settings and policy are reset keeps a running task from
    // seeing them change.
    wait_idle();
    hub::detail::set_hub_base_for_tests("");
    ipgeo::ipgeo_settings() = {};
    ipgeo::package_policy_for_tests() = nullptr;
    ipgeo::reset_ipgeo_status_for_tests();
    ConsoleTest::TearDown();
  }

  // Publishes a package and the hub's offer of it.
  void offer(const std::string& kind, const std::string& zip, int64_t published_at, std::string sha = "",
             const std::string& file = "") {
    // The default name joins the kind and the publish time; for example v4 at 1700000000 gives
    // ip2region_v4_1700000000.zip, which later shows up as the metadata filename.
    std::string name =
        file.empty() ? "ip2region_" + kind + "_" + std::to_string(published_at) + ".zip" : file;
    if (sha.empty()) sha = util::to_upper(util::sha256_hex(zip));  // letter case counts for nothing
    hub.file("/files/" + name, zip);
    std::lock_guard lock(mu);
    // The kind is sent upper case with spaces, so the reader must trim and lowercase it;
    // size_bytes is the exact length of the package.
    answers[kind] = Json{{"success", true},
                         {"data",
                          {{"kind", " " + util::to_upper(kind) + " "},
                           {"release_date", "2026-12-01"},
                           {"published_at", published_at},
                           {"package_url", hub.url("/files/" + name)},
                           {"sha256", sha},
                           {"size_bytes", static_cast<int64_t>(zip.size())},
                           {"title", "ip2region " + kind}}}}
                        .dump();
  }

  void wait_idle() {
    // Polls until the task flag drops, and fails if it never does.
    EXPECT_TRUE(test::eventually([] { return !ipgeo::ipgeo_task_running(); }));
  }

  Json start(const std::string& kind, int want_status = 200) {
    // Sent as a form with the admin session, asking for a JSON reply.
    auto r = send("POST", "/admin/ipgeo-download", &admin, form({{"kind", kind}}), kJSON);
    EXPECT_EQ(r.status, want_status) << r.body;
    return body_json(r);
  }

  // Starts a download and waits for its task to end; the final record.
  Json download(const std::string& kind) {
    Json started = start(kind);
    EXPECT_EQ(started["success"], true) << started.dump();
    wait_idle();
    // Returns only the download record, read after the task has ended.
    return body_json(send("GET", "/admin/ipgeo-download-status", &admin))["data"]["download"];
  }

  std::string installed(const std::string& kind) {
    // Reads the file at the default install path for the kind, or the text <missing> so
    // comparisons fail readably.
    auto t = util::read_file(dir.path() / ("data/ip2region/ip2region_" + kind + ".xdb"));
    return t ? *t : "<missing>";
  }

  test::FakeHub hub;
  // Guards answers and kinds_asked, which both the hub's handler and the test body touch.
  std::mutex mu;
  std::map<std::string, std::string> answers;
  std::vector<std::string> kinds_asked;
};

TEST_F(IpgeoApiTest, DownloadInstallsTheFileAndItsMetadata) {
  const std::string first = zip_of("ip2region/ip2region_v4.xdb", "v4 data, first");
  offer("v4", first, 1700000000);
  // The kind is trimmed and lowercased before use.
  Json started = start("  V4 ");
  EXPECT_EQ(started["message"], "Download started.");
  EXPECT_EQ(started["data"]["download"]["state"], "running");
  EXPECT_EQ(started["data"]["download"]["kind"], "v4");
  wait_idle();
  Json d = body_json(send("GET", "/admin/ipgeo-download-status", &admin))["data"]["download"];
  EXPECT_EQ(d["state"], "done") << d.dump();
  EXPECT_EQ(d["percent"], 100);
  EXPECT_FALSE(d.contains("error"));
  EXPECT_EQ(installed("v4"), "v4 data, first");
  // The staging directory is left empty, and the status file follows the
  // record.
  EXPECT_TRUE(fs::is_empty(dir.path() / "cache/ipgeo-download"));
  // The status file on disk mirrors the record the status endpoint returns.
  auto file = util::json_parse(*util::read_file(dir.path() / "cache/ipgeo-download.json"));
  EXPECT_EQ((*file)["state"], "done");

  Json status = body_json(send("GET", "/admin/ipgeo-status", &admin))["data"];
  EXPECT_EQ(status["meta"]["v4"]["published_at"], 1700000000);
  // The stored digest is lowercase hex, even though the offer sent it upper case.
  EXPECT_EQ(status["meta"]["v4"]["sha256"], util::sha256_hex(first));
  EXPECT_EQ(status["meta"]["v4"]["filename"], "ip2region_v4_1700000000.zip");
  EXPECT_FALSE(status["meta"].contains("v6"));

  // The v6 installation keeps the v4 entry.
  offer("v6", zip_of("ip2region_v6.xdb", "v6 data"), 1700000500);
  EXPECT_EQ(download("v6")["state"], "done");
  EXPECT_EQ(installed("v6"), "v6 data");
  Json meta = body_json(send("GET", "/admin/ipgeo-status", &admin))["data"]["meta"];
  EXPECT_EQ(meta["v4"]["published_at"], 1700000000);
  EXPECT_EQ(meta["v6"]["published_at"], 1700000500);

  // The check now finds both up to date, and a newer offer outdated.
  offer("v4", zip_of("ip2region_v4.xdb", "v4 data, second"), 1700000900);
  Json check = body_json(send("GET", "/admin/ipgeo-check", &admin))["data"];
  EXPECT_EQ(check["v4"]["status"], "outdated");
  EXPECT_EQ(check["v4"]["updatable"], true);
  EXPECT_EQ(check["v4"]["local_published_at"], 1700000000);
  EXPECT_EQ(check["v6"]["status"], "latest");
  EXPECT_EQ(check["v6"]["updatable"], false);
  EXPECT_EQ(check["v6"]["hub"]["title"], "ip2region v6");
}

TEST_F(IpgeoApiTest, SecondStartIsRefusedWhileOneRuns) {
  const std::string zip = zip_of("ip2region_v4.xdb", std::string(20000, 'x'));
  offer("v4", zip, 7);
  // The package stops after its first bytes until released: the task keeps
  // running meanwhile.
  hub.stall_file("/files/ip2region_v4_7.zip", zip, 100);
  EXPECT_EQ(start("v4")["data"]["download"]["state"], "running");
  // Waits until the package request has reached the hub, so the task is known to be running.
  ASSERT_TRUE(test::eventually([&] { return hub.hits("/files/ip2region_v4_7.zip") == 1; }));
  const int asked = [&] {
    std::lock_guard lock(mu);
    return static_cast<int>(kinds_asked.size());
  }();
  // A second start, for another kind, is refused before the hub is asked, as the unchanged count
  // shows.
  Json again = start("v6", 400);
  EXPECT_EQ(again["message"], "An IP-library download is already running");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(static_cast<int>(kinds_asked.size()), asked);  // hub not asked
  }
  EXPECT_EQ(body_json(send("GET", "/admin/ipgeo-download-status", &admin))["data"]["download"]["kind"], "v4");
  hub.release();
  wait_idle();
  Json d = body_json(send("GET", "/admin/ipgeo-download-status", &admin))["data"]["download"];
  // After release the task ends in error and no file is installed.
  EXPECT_EQ(d["state"], "error") << d.dump();
  EXPECT_FALSE(fs::exists(dir.path() / "data/ip2region/ip2region_v4.xdb"));
}

TEST_F(IpgeoApiTest, FailedTasksLeaveTheInstalledFileAlone) {
  // An installed file that every failing case below must leave as it is.
  dir.write("data/ip2region/ip2region_v4.xdb", "installed");
  const std::string good = zip_of("ip2region_v4.xdb", "new data");
  // Each case sets up one failure: a digest that does not match, a package that answers 404, a zip
  // whose entry carries the other kind's name, and bytes that are not a zip, whose error only has
  // a fixed prefix.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"wrong digest", [&] { offer("v4", good, 10, std::string(64, 'a')); }, "SHA-256 verification failed"},
      {"missing package",
       [&] {
         // Offered, but the hub has no such file.
         offer("v4", good, 10, "", "gone.zip");
         // Overrides the file route so the package answers 404.
         hub.route("/files/gone.zip",
                   [](const test::HubRequest&) { return test::HubAnswer::json("not found", 404); });
       },
       "Download failed: HTTP 404"},
      {"wrong entry", [&] { offer("v4", zip_of("ip2region_v6.xdb", "x"), 10); },
       "The file in the zip package must be named ip2region_v4.xdb"},
      {"not a zip", [&] { offer("v4", "plain bytes", 10); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Json d = download("v4");
    EXPECT_EQ(d["state"], "error");
    if (!c.error.empty())
      EXPECT_EQ(d["error"], c.error);
    else
      EXPECT_TRUE(d["error"].get<std::string>().starts_with("The zip package could not be opened: "))
          << d.dump();
    // A failure leaves percent at 90 or below, so 100 only ever marks a finished install.
    EXPECT_LE(d["percent"].get<int>(), 90);
    EXPECT_EQ(installed("v4"), "installed");
    // No temporary install file and no partial download is left behind.
    EXPECT_FALSE(fs::exists(dir.path() / "data/ip2region/ip2region_v4.xdb.tmp"));
    for (const auto& e : fs::directory_iterator(dir.path() / "cache/ipgeo-download"))
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
    // A failure records no metadata for the kind.
    EXPECT_FALSE(body_json(send("GET", "/admin/ipgeo-status", &admin))["data"]["meta"].contains("v4"));
    // Dismissed, the record reads idle again.
    Json dismissed = body_json(send("POST", "/admin/ipgeo-download-dismiss", &admin, form({}), kJSON));
    // Dismissing clears the record, so the next case starts from idle.
    EXPECT_EQ(dismissed["data"]["download"]["state"], "idle");
  }
}

// The task runs apart from any request: its failure is kept as a message and told to each reader
// in the reader's language.
TEST_F(IpgeoApiTest, TaskFailureIsShownInTheReadersLanguage) {
  // Lets a request pick its language through the lang parameter.
  allow_language_switch();
  offer("v4", zip_of("ip2region_v4.xdb", "x"), 10, std::string(64, 'a'));
  EXPECT_EQ(download("v4")["state"], "error");
  // en, then zh-cn, then en again shows that the stored failure is translated at each read, not
  // fixed in the first reader's language.
  const struct {
    const char* lang;
    const char* error;
  } readers[] = {{"en", "SHA-256 verification failed"},
                 {"zh-cn", "SHA256 校验失败"},
                 {"en", "SHA-256 verification failed"}};
  for (const auto& c : readers) {
    SCOPED_TRACE(c.lang);
    auto r = send("GET", std::string("/admin/ipgeo-download-status?lang=") + c.lang, &admin);
    EXPECT_EQ(body_json(r)["data"]["download"]["error"], c.error) << r.body;
  }
}

TEST_F(IpgeoApiTest, PackageSizeBoundIsExactlyTheLimit) {
  // With the limit at 4096 bytes, a package of exactly that size and one a byte larger show which
  // side of the bound is allowed.
  ipgeo::ipgeo_settings().max_package_bytes = 4096;
  for (size_t size : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(size);
    // Bytes after the archive bring the package to the size under test (the
    // archive reader finds its directory from the end and passes over them).
    std::string padded = zip_of("ip2region_v6.xdb", "d");
    // Zero bytes after the archive bring the package up to the size under test.
    padded.resize(size, '\0');
    offer("v6", padded, 5);
    Json d = download("v6");
    if (size == 4096) {
      // At the bound the package is taken and installed.
      EXPECT_EQ(d["state"], "done") << d.dump();
      // received counts the whole padded package, not just the archive.
      EXPECT_EQ(d["received"], 4096);
      EXPECT_EQ(installed("v6"), "d");
    } else {
      EXPECT_EQ(d["state"], "error");
      EXPECT_EQ(d["error"], "The package is larger than allowed");
    }
    // Neither outcome leaves a partial download in the staging directory.
    for (const auto& e : fs::directory_iterator(dir.path() / "cache/ipgeo-download"))
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST_F(IpgeoApiTest, HubAnswersAndStartRefusals) {
  struct Case {
    const char* what;
    std::string answer;  // the hub's v4 answer; empty: the kind is not asked
    std::string kind;
    std::string start_error;
    std::string check_error;  // the check's v4 error
    bool available;
  } cases[] = {
      {"kind other than v4 or v6", "", "v5", "Unknown kind of IP library", "", false},
      {"kind blank", "", "  ", "Unknown kind of IP library", "", false},
      {"no data", R"({"success":true,"data":null})", "v4", "The hub offers no IP library of this kind", "",
       false},
      {"data left out", R"({"success":true})", "v4", "The hub offers no IP library of this kind", "", false},
      {"offer without a digest", R"({"success":true,"data":{"package_url":"https://x.example/a.zip"}})", "v4",
       "The hub offers no IP library of this kind", "", false},
      {"failure without a message", R"({"success":false,"message":"  "})", "v4",
       "The update hub reported a failure", "The update hub reported a failure", false},
      {"failure with a message", R"({"success":false,"message":" 维护中 "})", "v4", "维护中", "维护中",
       false},
      {"not an envelope", R"(<html>)", "v4", "The update hub's reply could not be read",
       "The update hub's reply could not be read", false},
      {"offer of the wrong shape", R"({"success":true,"data":{"published_at":"today"}})", "v4",
       "The update hub's package data could not be read", "The update hub's package data could not be read",
       false},
      {"offer on a private address",
       R"({"success":true,"data":{"package_url":"http://10.0.0.8/a.zip","sha256":"ab"}})", "v4",
       "The hub's download address is not safe and was refused",
       "The hub's download address is not safe and was refused", false},
  };
  // The real policy here, so that the private address is refused.
  ipgeo::package_policy_for_tests() = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu);
      // An empty answer still resets v4 to no offer, so an earlier case's answer does not carry
      // over.
      answers["v4"] = c.answer.empty() ? R"({"success":true,"data":null})" : c.answer;
      kinds_asked.clear();
    }
    // Every case is refused with HTTP 400 and an error_code of 400.
    Json refused = start(c.kind, 400);
    EXPECT_EQ(refused["message"], c.start_error);
    EXPECT_EQ(refused["error_code"], 400);
    EXPECT_FALSE(ipgeo::ipgeo_task_running());  // every refusal gives the flag back
    // Unknown or blank kinds are refused before the hub is asked at all.
    if (c.answer.empty()) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(kinds_asked.empty());
      continue;
    }
    // The check asks for v4 and then v6; together with the start's single v4 request, that gives
    // the order v4, v4, v6 expected below.
    Json check = body_json(send("GET", "/admin/ipgeo-check", &admin))["data"];
    EXPECT_EQ(check["v4"]["error"], c.check_error);
    EXPECT_EQ(check["v4"]["available"], c.available);
    // No offer is shown when the hub's answer was refused.
    EXPECT_TRUE(check["v4"]["hub"].is_null());
    EXPECT_EQ(check["v6"]["available"], false);
    std::lock_guard lock(mu);
    EXPECT_EQ(kinds_asked, (std::vector<std::string>{"v4", "v4", "v6"}));
  }
  EXPECT_EQ(body_json(send("GET", "/admin/ipgeo-download-status", &admin))["data"]["download"]["state"],
            "idle");
}

TEST_F(IpgeoApiTest, HubHttpErrorAndUnreachableHub) {
  // The broken base is prefixed to every hub path, so the offer query lands on this route and gets
  // 503.
  hub.route("/broken/api/v1/ipgeo",
            [](const test::HubRequest&) { return test::HubAnswer::json("down", 503); });
  hub::detail::set_hub_base_for_tests(hub.origin() + "/broken");
  Json check = body_json(send("GET", "/admin/ipgeo-check", &admin))["data"];
  EXPECT_EQ(check["v4"]["error"], "The update hub answered HTTP 503");
  // Nothing listens on port 1 of loopback, so the start fails to connect, and its message begins
  // with the prefix checked below.
  hub::detail::set_hub_base_for_tests("http://127.0.0.1:1");
  Json refused = start("v6", 400);
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("Could not reach the update hub: "))
      << refused.dump();
}

TEST_F(IpgeoApiTest, ConfiguredPathIsShownWhileTheDefaultIsInstalled) {
  // v4 has a configured path; v6's path is blank, and the service fills it with the default.
  write_config(
      R"({"admin":{"username":"admin"},"ipgeo":{"v4_xdb_path":"custom/mine.xdb","v6_xdb_path":"  "}})");
  dir.write("custom/mine.xdb", "mine!");
  offer("v4", zip_of("ip2region_v4.xdb", "from the hub"), 42);
  EXPECT_EQ(download("v4")["state"], "done");
  // The download installs at the default path, and the configured file is left as it was.
  EXPECT_EQ(installed("v4"), "from the hub");
  EXPECT_EQ(*util::read_file(dir.path() / "custom/mine.xdb"), "mine!");
  Json status = body_json(send("GET", "/admin/ipgeo-status", &admin))["data"];
  // Status describes the configured file: its path, its size of five bytes from "mine!", and the
  // metadata of the download.
  EXPECT_EQ(status["v4"]["path"], "custom/mine.xdb");
  EXPECT_EQ(status["v4"]["size_bytes"], 5);
  EXPECT_EQ(status["v4"]["meta_published_at"], 42);
  EXPECT_EQ(status["v6"]["path"], "data/ip2region/ip2region_v6.xdb");
  EXPECT_EQ(status["v6"]["exists"], false);
  // Without a file or a download for v6, there is no metadata time for it.
  EXPECT_FALSE(status["v6"].contains("meta_published_at"));
  // The blank v6 path was filled in and written to the configuration file.
  auto cfg = util::json_parse(*util::read_file(dir.path() / "config.json"));
  EXPECT_EQ((*cfg)["ipgeo"]["v6_xdb_path"], "data/ip2region/ip2region_v6.xdb");
  EXPECT_EQ((*cfg)["ipgeo"]["v4_xdb_path"], "custom/mine.xdb");
}

TEST_F(IpgeoApiTest, GuardsMethodsAndPage) {
  struct Case {
    std::string method, path;
  } routes[] = {{"GET", "/admin/ipgeo-status"},
                {"GET", "/admin/ipgeo-check"},
                {"POST", "/admin/ipgeo-download"},
                {"GET", "/admin/ipgeo-download-status"},
                {"POST", "/admin/ipgeo-download-dismiss"}};
  for (const auto& c : routes) {
    SCOPED_TRACE(c.path);
    // Without a session the reply is 401, and with a member's session it is 403.
    EXPECT_EQ(send(c.method, c.path, nullptr, form({}), kJSON).status, 401);
    EXPECT_EQ(send(c.method, c.path, &member, form({}), kJSON).status, 403);
    // The other method on each route answers 405 in plain text.
    auto other = send(c.method == "GET" ? "POST" : "GET", c.path, &admin, form({}), kJSON);
    EXPECT_EQ(other.status, 405);
    EXPECT_EQ(other.body, "Method Not Allowed\n");
  }
  // A POST without the form token is refused.
  auto no_token = send("POST", "/admin/ipgeo-download", &admin, "kind=v4", kJSON);
  // A raw body without the form token is refused with 403, even for the admin.
  EXPECT_EQ(no_token.status, 403);

  // A config with no ipgeo section lets the page fill in the default paths.
  write_config(R"({"admin":{"username":"admin"}})");
  auto page = send("GET", "/admin/ipgeo-upgrade", &admin);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-ipgeo-row=\"v4\""), std::string::npos);
  EXPECT_NE(page.body.find("/static/js/ipgeo.js"), std::string::npos);
  // The page marks its own menu entry as the current one.
  EXPECT_NE(page.body.find("aria-current=\"page\""), std::string::npos);
  // The page filled in both default paths.
  auto cfg = util::json_parse(*util::read_file(dir.path() / "config.json"));
  EXPECT_EQ((*cfg)["ipgeo"]["v4_xdb_path"], "data/ip2region/ip2region_v4.xdb");
  // Without a session the page redirects, and a member is refused with 403.
  EXPECT_EQ(send("GET", "/admin/ipgeo-upgrade", nullptr).status, 302);
  EXPECT_EQ(send("GET", "/admin/ipgeo-upgrade", &member).status, 403);
}

}  // namespace
}  // namespace zb::admin::testing
