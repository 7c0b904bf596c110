// The software-upgrade page and its JSON routes over a real socket: guards and methods, the
// start's answers (409 for a stored copy, the overwrite flag, 400 while one runs), the list,
// verify and delete with names that are not package names.
#include <gtest/gtest.h>

#include "admin/console_fixture.h"
#include "admin/hub/ota_download.h"
#include "admin/hub/ota_download_detail.h"
#include "core/brand.h"
#include "support/hub/fake_hub.h"
#include "support/wait.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace zb::admin::testing {
namespace {

namespace fs = std::filesystem;

class OtaApiTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // When the console fixture's own setup has already failed fatally, return before installing
    // any download hooks or registering files on the fake hub.
    if (HasFatalFailure()) return;
    hub::detail::OtaTestHooks h;
    h.work_dir = work.path();
    // A 10 ms retry unit keeps the pauses between failed attempts short, so no test here waits
    // long for the download task to end.
    h.retry_unit = std::chrono::milliseconds(10);
    // The policy keeps util::ip_is_special for every address except 127.0.0.1. This lets the
    // download reach the loopback fake hub while other special addresses are still refused.
    h.policy = [](util::AddressPolicy& p) {
      p.special = [](const util::IPAddr& a) { return a.str() != "127.0.0.1" && util::ip_is_special(a); };
    };
    // The offer ignores its bool argument. It always offers the fake hub's /p.zip under `name`,
    // with the SHA-256 hex digest and byte count of `content` and an empty last field.
    h.offer = [this](bool) -> Result<hub::hubOTAPackage> {
      return hub::hubOTAPackage{fake.url("/p.zip"), name, util::sha256_hex(content),
                                static_cast<int64_t>(content.size()), ""};
    };
    // Hooks are installed before the state reset, so the reset works in this test's work directory
    // rather than a default one.
    hub::detail::set_ota_test_hooks(h);
    hub::detail::reset_ota_state_for_tests();
    fake.file("/p.zip", content);
  }
  void TearDown() override {
    // Cancel any download and wait for its task to end before the fake hub is released and the
    // hooks are cleared. Otherwise a running task could still use the hub or the work directory.
    hub::CancelOTADownload();
    EXPECT_TRUE(hub::detail::wait_ota_task_end(test::kPatience));
    fake.release();
    hub::detail::set_ota_test_hooks({});
    hub::detail::reset_ota_state_for_tests();
    ConsoleTest::TearDown();
  }
  // Every POST goes out as the admin login with the given fields encoded by form(). A POST with an
  // empty body is refused with 403, as GuardsAndMethods shows.
  test::HttpReply post(const std::string& target,
                       std::initializer_list<std::pair<std::string, std::string>> f = {}) {
    return send("POST", target, &admin, form(f), kJSON);
  }

  test::TempDir work;
  test::FakeHub fake;
  // The name is built from the product code so that it passes the package-name check. The version
  // 2.0.1 read from it is what the 409 message reports.
  const std::string name = core::GetProductCode() + "-2.0.1.zip";
  // The content is 50003 bytes: 50000 'p' characters plus "end". Its tail shows that the whole
  // file arrived.
  const std::string content = std::string(50000, 'p') + "end";
};

// Each route accepts only its own method. A wrong method gets 405 with a plain-text body. No login
// gets 401, and a member login gets 403, both on the JSON routes and on the page.
TEST_F(OtaApiTest, GuardsAndMethods) {
  struct Case {
    std::string method, target;
    const Login* who;
    int status;
  };
  const Case cases[] = {
      {"GET", "/admin/ota-download", &admin, 405},        {"POST", "/admin/ota-download-status", &admin, 405},
      {"GET", "/admin/ota-verify", &admin, 405},          {"POST", "/admin/ota-list", &admin, 405},
      {"GET", "/admin/ota-list", nullptr, 401},           {"GET", "/admin/ota-list", &member, 403},
      {"GET", "/admin/ota-download-status", &admin, 200}, {"GET", "/admin/software-upgrade", &member, 403},
  };
  for (const auto& c : cases) {
    // GET requests carry an empty body. POST requests carry form({}), so only the method or the
    // login decides the answer.
    auto r = send(c.method, c.target, c.who, c.method == "POST" ? form({}) : "", kJSON);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (c.status == 405) {
      EXPECT_EQ(r.body, "Method Not Allowed\n");
    }
  }
  // A POST without the form token changes nothing.
  auto r = send("POST", "/admin/ota-download", &admin, "", kJSON);
  EXPECT_EQ(r.status, 403) << r.body;
  // The fake hub saw no request, so the refused start never reached the download.
  EXPECT_EQ(fake.seen().size(), 0u);
}

TEST_F(OtaApiTest, PageCarriesTheGuideWithTheBinaryName) {
  auto r = send("GET", "/admin/software-upgrade", &admin);
  ASSERT_EQ(r.status, 200) << r.body;
  // The guide's {bin} placeholder must be gone from the page, replaced by the product code in the
  // run command.
  EXPECT_EQ(r.body.find("{bin}"), std::string::npos);
  EXPECT_NE(r.body.find("./" + core::GetProductCode() + " config.json"), std::string::npos);
  EXPECT_NE(r.body.find("/static/js/ota.js"), std::string::npos);
  EXPECT_NE(r.body.find("data-ota-progress"), std::string::npos);
}

TEST_F(OtaApiTest, StartAnswersAndOverwrite) {
  // A file already at the final name makes the start answer 409. Its data tells the page that an
  // overwrite is needed, and names the file and its version.
  ASSERT_TRUE(util::write_file(work.path() / name, "stored"));
  auto r = post("/admin/ota-download");
  EXPECT_EQ(r.status, 409);
  Json j = body_json(r);
  EXPECT_EQ(j["message"], "Version 2.0.1 is already stored");
  EXPECT_EQ(j["data"],
            Json::parse(R"({"need_overwrite":true,"filename":")" + name + R"(","version":"2.0.1"})"));
  // None of "yes", "on" or "2" counts as the overwrite flag. The next request shows that " TRUE ",
  // padded and in capitals, does.
  for (const char* no : {"yes", "on", "2"})
    EXPECT_EQ(post("/admin/ota-download", {{"overwrite", no}}).status, 409) << no;
  r = post("/admin/ota-download", {{"overwrite", " TRUE "}});
  ASSERT_EQ(r.status, 200) << r.body;
  j = body_json(r);
  EXPECT_EQ(j["data"]["status"]["state"], "running");
  EXPECT_EQ(j["data"]["status"]["filename"], name);
  // A successful start answers with the status alone and carries no message key.
  EXPECT_FALSE(j.contains("message"));
  ASSERT_TRUE(hub::detail::wait_ota_task_end(test::kPatience));
  j = body_json(send("GET", "/admin/ota-download-status", &admin, "", kJSON));
  EXPECT_EQ(j["data"]["status"]["state"], "done");
  // The stored "stored" text has been replaced by the downloaded content.
  EXPECT_EQ(util::read_file(work.path() / name).value_or(""), content);
}

TEST_F(OtaApiTest, SecondStartWhileOneRuns) {
  // The stalled file keeps the first download running, so the second start arrives while it is
  // busy.
  fake.stall_file("/p.zip", content, 100);
  ASSERT_EQ(post("/admin/ota-download").status, 200);
  auto r = post("/admin/ota-download");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_json(r)["message"], "A download is already running");
  // Dismiss does nothing while a download runs; the state stays "running".
  r = post("/admin/ota-download-dismiss");
  EXPECT_EQ(body_json(r)["data"]["status"]["state"], "running");
  // The cancel reply already shows the paused state with the error "Cancelled", before the task
  // has ended.
  r = post("/admin/ota-download-cancel");
  Json s = body_json(r)["data"]["status"];
  EXPECT_EQ(s["state"], "paused");
  EXPECT_EQ(s["error"], "Cancelled");
  ASSERT_TRUE(hub::detail::wait_ota_task_end(test::kPatience));
  // After the task has ended, dismiss resets the status to idle with zero bytes received. The
  // filename and error keys are dropped from the JSON.
  s = body_json(post("/admin/ota-download-dismiss"))["data"]["status"];
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["received"], 0);
  EXPECT_FALSE(s.contains("filename"));
  EXPECT_FALSE(s.contains("error"));
}

TEST_F(OtaApiTest, ListVerifyAndDelete) {
  const std::string part = core::GetProductCode() + "-2.0.2.zip.part";
  ASSERT_TRUE(util::write_file(work.path() / name, content));
  ASSERT_TRUE(util::write_file(work.path() / part, "half"));
  ASSERT_TRUE(util::write_file(work.path() / "config.json", "{}"));
  Json j = body_json(send("GET", "/admin/ota-list", &admin, "", kJSON));
  ASSERT_EQ(j["data"]["files"].size(), 2u);
  // The 2.0.2 partial file is listed before the 2.0.1 package because higher versions come first.
  // config.json is not listed at all.
  EXPECT_EQ(j["data"]["files"][0]["filename"], part);
  EXPECT_EQ(j["data"]["files"][1]["filename"], name);
  EXPECT_EQ(j["data"]["root"], fs::absolute(work.path()).string());

  const std::string sum = util::sha256_hex(content);
  // An upper-case copy of the digest shows that the comparison ignores case.
  std::string upper = sum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string filename, sha;
    int status;
    bool ok;
    std::string digest, message;
  };
  // The cases work as follows. An empty sha256 just reports the file's digest. A leading
  // "some/dir/" is cut off, leaving the package name. An all-zero digest fails with 400 but still
  // reports the real digest. A package that does not exist fails with an empty digest, whatever
  // sha256 is sent.
  const Case cases[] = {
      {name, "", 200, true, sum, ""},
      {"some/dir/" + name, upper, 200, true, sum, "The SHA-256 digest matches."},
      {name, std::string(64, '0'), 400, false, sum, "Verification failed."},
      {core::GetProductCode() + "-9.9.9.zip", "", 400, false, "", "Verification failed."},
      {core::GetProductCode() + "-9.9.9.zip", sum, 400, false, "", "Verification failed."},
  };
  for (const auto& c : cases) {
    auto r = post("/admin/ota-verify", {{"filename", c.filename}, {"sha256", c.sha}});
    EXPECT_EQ(r.status, c.status) << c.filename << " " << r.body;
    j = body_json(r);
    EXPECT_EQ(j["data"]["ok"], c.ok) << c.filename;
    EXPECT_EQ(j["data"]["sha256"], c.digest) << c.filename;
    // The message is checked only where the case gives one. The first case, with its empty sha256,
    // is not held to any text.
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message) << c.filename;
    }
  }
  // None of these is a package name. They are a plain file, a climb out of the directory, an empty
  // name, "..", a last segment with a trailing "x", and a two-part version. Both routes refuse
  // each one with 400 and the same text, and the delete route uses the verify wording too.
  for (const std::string& bad :
       {std::string("config.json"), std::string("../config.json"), std::string(""), std::string(".."),
        "cache/" + name + "x", core::GetProductCode() + "-2.0.zip"}) {
    for (const char* route : {"/admin/ota-verify", "/admin/ota-delete"}) {
      auto r = post(route, {{"filename", bad}});
      EXPECT_EQ(r.status, 400) << route << " " << bad;
      EXPECT_EQ(body_json(r)["message"], "Verification failed.") << route << " " << bad;
    }
  }
  // The refused deletes left config.json in place.
  EXPECT_TRUE(fs::exists(work.path() / "config.json"));
  // The backslash is treated as a path separator, so "x\" plus the partial file's name deletes
  // that partial file in the work directory.
  auto r = post("/admin/ota-delete", {{"filename", "x\\" + part}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_json(r)["message"], "Delete");
  EXPECT_FALSE(fs::exists(work.path() / part));
  // A second delete of the same file, now gone, is a failure of the request itself. It answers 500
  // with the "The request failed: " prefix.
  r = post("/admin/ota-delete", {{"filename", part}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_json(r)["message"].get<std::string>().rfind("The request failed: ", 0), 0u) << r.body;
  EXPECT_TRUE(fs::exists(work.path() / name));
}

}  // namespace
}  // namespace zb::admin::testing
