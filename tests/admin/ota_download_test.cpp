// The package download against the stand-in hub on loopback: a whole download,
// resume after an interruption and after a cancel, ranges answered wrongly, a
// wrong digest, five failures, the status file across a restart, dismiss, and
// the start's refusals.
#include "admin/hub/ota_download.h"

#include <gtest/gtest.h>

#include <atomic>

#include "admin/hub/ota_download_detail.h"
#include "admin/hub/ota_files.h"
#include "core/brand.h"
#include "core/i18n.h"
#include "support/hub/fake_hub.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace zb::admin::hub {
namespace {

namespace fs = std::filesystem;
using test::FakeHub;
using test::FileMode;
using test::HubAnswer;
using test::HubRequest;

// bytes_of gives a fixed byte pattern. Each byte is (i*131 + seed*(i/97)) & 0xff, so the pattern
// shifts every 97 bytes. With seed 7, byte 1 is 131 and byte 97 is (12707 + 7) & 0xff = 170.
std::string bytes_of(size_t n, int seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * (i / 97)) & 0xff);
  return s;
}

// A kept message as the test reads it: its key and arguments, or its plain text.
std::string said(const LaterText& t) {
  // The key wins over the plain text, and each argument is appended after a space. For example,
  // key admin_ota_err_download_status with argument 404 reads "admin_ota_err_download_status 404".
  std::string s = t.key.empty() ? t.plain : t.key;
  for (const auto& a : t.args) s += " " + a;
  return s;
}

// Each test gets its own work directory and fake hub. The hooks send the download there and return
// whatever the `offer` field holds when the start asks.
class OtaDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language files are loaded so that kept messages can be turned into text, such as
    // "Cancelled" in English and in Chinese.
    core::set_language_dir(std::string(ZB_SOURCE_DIR) + "/language");
    ASSERT_TRUE(core::InitLocales().has_value());
    configure();
  }
  void TearDown() override {
    CancelOTADownload();
    EXPECT_TRUE(detail::wait_ota_task_end(test::kPatience));
    hub.release();
    detail::set_ota_test_hooks({});
    detail::reset_ota_state_for_tests();
  }
  // configure can be called again with a shorter stall time. It installs fresh hooks and resets
  // the download state each time.
  void configure(std::chrono::seconds stall = std::chrono::seconds(60)) {
    detail::OtaTestHooks h;
    h.work_dir = dir.path();
    h.retry_unit = std::chrono::milliseconds(10);
    h.stall_time = stall;
    h.policy = [](util::AddressPolicy& p) {
      p.special = [](const util::IPAddr& a) { return a.str() != "127.0.0.1" && util::ip_is_special(a); };
    };
    // The lambda returns `offer` as it is when the start asks for it, so offer_file must run
    // before start_ok.
    h.offer = [this](bool) -> Result<hubOTAPackage> { return offer; };
    detail::set_ota_test_hooks(h);
    detail::reset_ota_state_for_tests();
  }
  // The offer carries the digest of `bytes` but takes the size separately. A size of 0 is passed
  // where the file is missing or is only redirected.
  void offer_file(const std::string& path, const std::string& bytes, int64_t size) {
    offer = hubOTAPackage{hub.url(path), name, util::sha256_hex(bytes), size, ""};
  }
  // finished waits for the task to end, then takes the status snapshot. A timeout counts as a
  // failed expectation but still returns the current snapshot.
  otaDownloadStatus finished() {
    EXPECT_TRUE(detail::wait_ota_task_end(test::kPatience));
    return otaStatusSnapshot();
  }
  std::optional<std::string> file(const std::string& n) {
    auto t = util::read_file(dir.path() / n);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }
  // StartOTADownload returns an error only when it refuses to start. The first argument is always
  // false in these tests.
  void start_ok(bool overwrite = false) {
    auto err = StartOTADownload(false, overwrite);
    ASSERT_FALSE(err.has_value()) << err->message;
  }

  FakeHub hub;
  test::TempDir dir;
  const std::string name = core::GetProductCode() + "-1.2.3.zip";
  // The content is 300000 bytes, large enough to stop, cancel or resume part way through.
  const std::string content = bytes_of(300000);
  hubOTAPackage offer;
};

TEST_F(OtaDownloadTest, DownloadsChecksAndMovesToTheFinalName) {
  hub.file("/p.zip", content);
  offer_file("/p.zip", content, static_cast<int64_t>(content.size()));
  start_ok();
  auto s = finished();
  EXPECT_EQ(s.State, "done");
  EXPECT_EQ(s.Filename, name);
  EXPECT_EQ(s.Percent, 100);
  EXPECT_EQ(s.Received, 300000);
  EXPECT_EQ(s.Total, 300000);
  EXPECT_EQ(file(name), content);
  // The ".part" file is gone, because the download checks the file and moves it to the final name.
  EXPECT_FALSE(fs::exists(dir.path() / (name + ".part")));
  // The status record in cache/ota-download.json is written with state "done" and has no error
  // member.
  auto stored = util::json_parse(*file("cache/ota-download.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["state"], "done");
  EXPECT_FALSE(stored->contains("error"));
}

TEST_F(OtaDownloadTest, InterruptedDownloadResumesToTheRightDigest) {
  // A 1 s stall time lets the download give up on the stalled first answer quickly. It then
  // retries with a Range request.
  configure(std::chrono::seconds(1));
  std::atomic<int> calls{0};
  hub.route("/p.zip", [&](const HubRequest& r) {
    HubAnswer a = test::file_answer(r, content, FileMode::Range);
    if (calls++ == 0) a.stall_after = 100000;  // the first answer stops part way
    return a;
  });
  offer_file("/p.zip", content, static_cast<int64_t>(content.size()));
  start_ok();
  auto s = finished();
  EXPECT_EQ(s.State, "done") << said(s.Error);
  EXPECT_EQ(file(name), content);
  auto seen = hub.seen();
  // There are exactly two requests. The first has no Range header, and the second asks for the
  // rest from byte 100000, where the stalled answer stopped.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Range"), "");
  EXPECT_EQ(seen[1].header("Range"), "bytes=100000-");
}

TEST_F(OtaDownloadTest, CancelKeepsThePartialFileAndALaterStartResumes) {
  // The file is sent in 2048-byte pieces every 30 ms, so the download is still running when the
  // cancel arrives.
  hub.trickle_file("/p.zip", content, 2048, std::chrono::milliseconds(30));
  offer_file("/p.zip", content, static_cast<int64_t>(content.size()));
  start_ok();
  // Wait until at least 8192 bytes have arrived, so there is a real partial file to keep.
  ASSERT_TRUE(test::eventually([&] { return otaStatusSnapshot().Received >= 8192; }));
  CancelOTADownload();
  auto s = finished();
  EXPECT_EQ(s.State, "paused");
  EXPECT_EQ(said(s.Error), "admin_ota_err_cancelled");
  const auto part = file(name + ".part");
  ASSERT_TRUE(part);
  ASSERT_GE(part->size(), 8192u);
  // The kept partial file is an exact prefix of the content.
  EXPECT_EQ(*part, content.substr(0, part->size()));
  EXPECT_EQ(otaStatusSnapshot().State,
            "paused");  // no late report turns it back to running

  // A normal full-speed file replaces the trickle. The next start must resume from the partial
  // file's length instead of byte 0.
  hub.file("/p.zip", content);
  start_ok();
  s = finished();
  EXPECT_EQ(s.State, "done") << said(s.Error);
  EXPECT_EQ(file(name), content);
  EXPECT_EQ(hub.seen().back().header("Range"), "bytes=" + std::to_string(part->size()) + "-");
}

TEST_F(OtaDownloadTest, RangeAnswers) {
  struct Case {
    FileMode mode;
    std::string state;
    std::string error_part;
  };
  // Each mode starts from 1000 bytes already in the ".part" file. When the hub ignores the range,
  // the download must drop those bytes and start from byte 0, which the case proves by filling
  // them with 'z'. A wrong offset or a 416 answer ends in error.
  const Case cases[] = {
      {FileMode::Range, "done", ""},
      {FileMode::IgnoreRange, "done", ""},                        // restarts from byte 0
      {FileMode::WrongOffset, "error", "requested offset 1000"},  // never written
      {FileMode::Refuse416, "error", "admin_ota_err_download_status 416"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    fs::remove(dir.path() / name);
    // In the IgnoreRange case, the partial bytes do not match the content. Keeping them would make
    // the digest fail.
    ASSERT_TRUE(util::write_file(dir.path() / (name + ".part"), c.mode == FileMode::IgnoreRange
                                                                    ? std::string(1000, 'z')
                                                                    : content.substr(0, 1000)));
    hub.file("/p.zip", content, c.mode);
    offer_file("/p.zip", content, static_cast<int64_t>(content.size()));
    const size_t before = hub.seen().size();
    start_ok();
    auto s = finished();
    EXPECT_EQ(s.State, c.state);
    EXPECT_NE(said(s.Error).find(c.error_part), std::string::npos) << said(s.Error);
    auto seen = hub.seen();
    ASSERT_GT(seen.size(), before);
    // The first request of every case asks for the rest from byte 1000, the partial file's length.
    EXPECT_EQ(seen[before].header("Range"), "bytes=1000-");
    if (c.state == "done") {
      EXPECT_EQ(file(name), content);
    } else {
      // A failing mode is tried five times, and the partial file is left exactly as it was.
      EXPECT_EQ(seen.size() - before, 5u);  // five attempts
      EXPECT_EQ(file(name + ".part"), content.substr(0, 1000));
      EXPECT_FALSE(fs::exists(dir.path() / name));
    }
    // Dismissing the finished status clears it before the next case starts.
    DismissOTADownloadStatus();
  }
}

TEST_F(OtaDownloadTest, WrongDigestNeverReachesTheFinalName) {
  // The hub sends bytes that do not match the offered digest. They stay in the ".part" file and
  // are never moved to the final name.
  hub.file("/p.zip", content, FileMode::WrongBytes);
  offer_file("/p.zip", content, static_cast<int64_t>(content.size()));
  start_ok();
  auto s = finished();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(said(s.Error), "admin_ota_err_sha256_mismatch");
  EXPECT_FALSE(fs::exists(dir.path() / name));
  EXPECT_TRUE(fs::exists(dir.path() / (name + ".part")));
  // The next start checks the complete partial file again without downloading.
  const size_t before = hub.seen().size();
  start_ok();
  s = finished();
  EXPECT_EQ(said(s.Error), "admin_ota_err_sha256_mismatch");
  EXPECT_EQ(hub.seen().size(), before);
}

TEST_F(OtaDownloadTest, FiveFailedAttemptsEndInError) {
  // The path is not served, so each attempt gets 404. The fifth failure ends the download with
  // that status in the error.
  offer_file("/missing.zip", content, 0);
  start_ok();
  auto s = finished();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(said(s.Error), "admin_ota_err_download_status 404");
  EXPECT_EQ(hub.hits("/missing.zip"), 5);
}

TEST_F(OtaDownloadTest, RedirectToASpecialAddressIsAFailedAttempt) {
  hub.route("/p.zip",
            [](const HubRequest&) { return HubAnswer::redirect("http://169.254.169.254/latest/"); });
  offer_file("/p.zip", content, 0);
  start_ok();
  auto s = finished();
  EXPECT_EQ(s.State, "error");
  EXPECT_NE(said(s.Error).find("refused"), std::string::npos) << said(s.Error);
  EXPECT_EQ(hub.hits("/p.zip"), 5);
}

TEST_F(OtaDownloadTest, StoredRunningReadsBackPausedAfterARestart) {
  fs::create_directories(dir.path() / "cache");
  // A stored "running" state cannot still be running after a restart, so it reads back as paused
  // with a restart error. "done" and "error" read back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"running", "paused"}, {"done", "done"}, {"error", "error"}};
  for (const auto& [stored, shown] : cases) {
    ASSERT_TRUE(
        util::write_file(dir.path() / "cache/ota-download.json",
                         R"({"state":")" + stored + R"(","filename":")" + name +
                             R"(","received":10,"total":20,"percent":50,"speed_bps":5,"updated_at":1})"));
    // The reset reloads the state from the status file, as a restart would.
    detail::reset_ota_state_for_tests();
    auto s = otaStatusSnapshot();
    EXPECT_EQ(s.State, shown);
    EXPECT_EQ(s.Received, 10);
    EXPECT_EQ(s.Filename, name);
    if (stored == "running") {
      EXPECT_EQ(said(s.Error), "admin_ota_err_restarted");
    }
  }
  // A status file that cannot be parsed is ignored, and the state reads back as idle.
  ASSERT_TRUE(util::write_file(dir.path() / "cache/ota-download.json", "{not json"));
  detail::reset_ota_state_for_tests();
  EXPECT_EQ(otaStatusSnapshot().State, "idle");
}

// The record's texts are kept as messages, so that after a restart each reader still gets them
// in the reader's language.
TEST_F(OtaDownloadTest, KeptTextsReadBackInEveryLanguageAfterARestart) {
  // The stalled file keeps the download running until it is cancelled.
  hub.stall_file("/p.zip", content, 1000);
  offer_file("/p.zip", content, static_cast<int64_t>(content.size()));
  start_ok();
  ASSERT_TRUE(test::eventually([&] { return otaStatusSnapshot().State == "running"; }));
  CancelOTADownload();
  EXPECT_EQ(finished().State, "paused");
  // After the restart, the error is kept as a message rather than as fixed text. Each language
  // renders it in its own words.
  detail::reset_ota_state_for_tests();
  auto s = otaStatusSnapshot();
  EXPECT_EQ(s.State, "paused");
  EXPECT_EQ(s.Error.text("en"), "Cancelled");
  EXPECT_EQ(s.Error.text("zh-cn"), "已取消");
}

TEST_F(OtaDownloadTest, DismissClearsOnlyWhenNothingRuns) {
  hub.stall_file("/p.zip", content, 1000);
  offer_file("/p.zip", content, static_cast<int64_t>(content.size()));
  start_ok();
  ASSERT_TRUE(test::eventually([&] { return otaStatusSnapshot().State == "running"; }));
  DismissOTADownloadStatus();
  EXPECT_EQ(otaStatusSnapshot().State, "running");
  // A second start while one runs is refused with an error rather than queued.
  auto second = StartOTADownload(false, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "A download is already running");
  CancelOTADownload();
  EXPECT_EQ(finished().State, "paused");
  DismissOTADownloadStatus();
  auto s = otaStatusSnapshot();
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.Filename, "");
  // An idle status leaves the filename out of its JSON entirely instead of writing an empty
  // string.
  EXPECT_EQ(util::json_encode(to_json(s)).find("filename"), std::string::npos);
}

TEST_F(OtaDownloadTest, StoredCopyNeedsOverwrite) {
  const std::string other = core::GetProductCode() + "-1.2.3.zip";
  // Both a final file and a partial file of the same version are present before the first start.
  ASSERT_TRUE(util::write_file(dir.path() / other, "old"));
  ASSERT_TRUE(util::write_file(dir.path() / (other + ".part"), "old-part"));
  hub.file("/p.zip", content);
  offer_file("/p.zip", content, static_cast<int64_t>(content.size()));
  auto err = StartOTADownload(false, false);
  // The refusal carries the stored copy's file name and version, and no request reaches the hub.
  ASSERT_TRUE(err && err->exists);
  EXPECT_EQ(err->exists->Filename, other);
  EXPECT_EQ(err->exists->Version, "1.2.3");
  EXPECT_EQ(err->exists->text(), "Version 1.2.3 is already stored");
  EXPECT_EQ(hub.seen().size(), 0u);
  // An overwrite start removes both old files. The download then begins with no Range header
  // instead of resuming from the old ".part" bytes.
  start_ok(true);
  EXPECT_EQ(finished().State, "done");
  EXPECT_EQ(file(name), content);
  EXPECT_EQ(hub.seen().at(0).header("Range"),
            "");  // the old partial file went too
}

}  // namespace
}  // namespace zb::admin::hub
