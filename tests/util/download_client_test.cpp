// The download client against the stand-in hub on loopback: redirects judged hop by hop, the
// connection judged at connect time, ranges (honoured, ignored, at a wrong offset, refused),
// the size bound, a stalled transfer, a cancel, and no proxy from the environment.
#include "util/download_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "support/hub/fake_hub.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace zb::util {
namespace {

using test::FakeHub;
using test::FileMode;
using test::HubAnswer;

// Fills the bytes with a pattern that varies position by position, so a shifted, dropped or
// repeated chunk shows up in a comparison. For example, i = 7 gives (917 + 1) & 0xff = 150.
std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The policy as it stands, except that 127.0.0.1 (the hub's address) counts as public, and the
// name "hub.test" resolves to it.
AddressPolicy loopback_policy() {
  AddressPolicy p;
  // Replacing special changes both judgements: the check of resolved addresses and the check at
  // connect time.
  p.special = [](const IPAddr& a) { return a.str() != "127.0.0.1" && ip_is_special(a); };
  p.resolve = [](const std::string& host) -> Result<std::vector<IPAddr>> {
    if (host == "hub.test") return std::vector<IPAddr>{*ParseIP("127.0.0.1")};
    // Any other name goes to the real resolver, so names such as localhost are still judged
    // normally.
    return resolve_host(host);
  };
  return p;
}

// Collects the download in memory and counts calls to begin, so a test can tell whether any
// transfer started.
class StringSink : public DownloadSink {
 public:
  Result<void> begin(const DownloadHead& h) override {
    ++begins;
    // The buffer is cleared for a fresh download from offset zero and for a server that ignored
    // the range and restarted from byte 0; otherwise new bytes are appended.
    if (!h.restarted && h.offset == 0) data.clear();
    if (h.restarted) data.clear();
    return {};
  }
  Result<void> write(std::string_view b) override {
    data.append(b);
    if (on_write) on_write(data.size());
    return {};
  }
  std::string data;
  int begins = 0;
  std::function<void(size_t)> on_write;
};

// Each test gets a new hub and client. The 200000-byte file is larger than one read, so transfers
// span several writes.
class DownloadClientTest : public ::testing::Test {
 protected:
  FakeHub hub;
  DownloadClient client{loopback_policy()};
  const std::string file = bytes_of(200000);

  // Wraps a request with no cancel callback; offset is the byte at which a resumed download
  // starts.
  Result<DownloadHead> get(const std::string& url, DownloadSink& sink, int64_t offset = 0) {
    return client.get(DownloadRequest{.url = url, .offset = offset, .cancelled = {}}, sink);
  }
};

TEST_F(DownloadClientTest, WholeFile) {
  hub.file("/p.zip", file);
  StringSink sink;
  auto head = get(hub.url("/p.zip"), sink);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, 200000);
  EXPECT_EQ(sink.data, file);
  // At offset zero the client sends no Range header.
  EXPECT_EQ(hub.seen().at(0).header("Range"), "");
}

TEST_F(DownloadClientTest, RedirectsAreJudgedHopByHop) {
  hub.file("/p.zip", file);
  const std::string port = std::to_string(hub.port());
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"/p.zip", true},
      {"http://hub.test:" + port + "/p.zip", true},  // a name, pinned to its judged address
      {"http://127.0.0.2:" + port + "/p.zip", false},
      {"http://[::1]:" + port + "/p.zip", false},
      {"http://[::ffff:127.0.0.2]:" + port + "/p.zip", false},
      {"http://localhost:" + port + "/p.zip", false},
      {"http://169.254.169.254/latest/meta-data/", false},
      {"http://10.0.0.1/p.zip", false},
      {"ftp://hub.test:" + port + "/p.zip", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    // The route is replaced on every pass; capturing c by reference works because the request
    // finishes inside this pass.
    hub.route("/hop", [&](const test::HubRequest&) { return HubAnswer::redirect(c.location); });
    const int before = hub.hits("/p.zip");
    StringSink sink;
    auto head = get(hub.url("/hop"), sink);
    EXPECT_EQ(head.has_value(), c.followed) << c.location << (head ? "" : ": " + head.error().message);
    EXPECT_EQ(hub.hits("/p.zip") - before, c.followed ? 1 : 0) << c.location;
    if (c.followed) {
      EXPECT_EQ(sink.data, file);
    } else {
      EXPECT_EQ(sink.begins, 0);
    }
  }
}

// /r9 leads through r8 … r0 to /p.zip, which is ten redirects and must succeed; /r10 needs eleven
// and must fail with the limit in its message.
TEST_F(DownloadClientTest, AtMostTenRedirects) {
  hub.file("/p.zip", file);
  for (int i = 0; i < 11; ++i)
    hub.route("/r" + std::to_string(i), [i](const test::HubRequest&) {
      return HubAnswer::redirect(i ? "/r" + std::to_string(i - 1) : "/p.zip");
    });
  StringSink ten;
  EXPECT_TRUE(get(hub.url("/r9"), ten));  // ten redirects
  StringSink eleven;
  auto head = get(hub.url("/r10"), eleven);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().message.find("10 redirects"), std::string::npos) << head.error().message;
}

// A name that resolves to a public address when judged and to a special one when connected:
// the second judgement, on the socket's address, refuses it before anything is sent.
TEST_F(DownloadClientTest, ConnectionIsJudgedWhenItOpens) {
  hub.file("/p.zip", file);
  auto judged = std::make_shared<std::atomic<int>>(0);
  client.policy().special = [judged](const IPAddr& a) {
    return ++*judged > 1 || ip_is_special(a) && a.str() != "127.0.0.1";
  };
  StringSink sink;
  auto head = get("http://hub.test:" + std::to_string(hub.port()) + "/p.zip", sink);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().message.find("refused"), std::string::npos) << head.error().message;
  EXPECT_EQ(hub.seen().size(), 0u);
  // At least two judgements show that the refusal came from the second check, not the first.
  EXPECT_GE(judged->load(), 2);
}

TEST_F(DownloadClientTest, RefusedFirstAddressIsNeverRequested) {
  hub.file("/p.zip", file);
  DownloadClient strict{AddressPolicy{}};
  StringSink sink;
  auto head = strict.get(DownloadRequest{.url = hub.url("/p.zip"), .offset = 0, .cancelled = {}}, sink);
  ASSERT_FALSE(head);
  EXPECT_EQ(hub.seen().size(), 0u);
}

TEST_F(DownloadClientTest, Ranges) {
  struct Case {
    FileMode mode;
    bool ok;
    long status;
    bool restarted;
  };
  const Case cases[] = {
      {FileMode::Range, true, 206, false},
      {FileMode::IgnoreRange, true, 200, true},
      {FileMode::WrongOffset, false, 0, false},
      {FileMode::Refuse416, true, 416, false},
  };
  for (const auto& c : cases) {
    hub.file("/p.zip", file, c.mode);
    test::TempDir dir;
    const std::string path = (dir.path() / "p.zip.part").string();
    // A partial file of the first 1000 bytes stands in for an interrupted download that is resumed
    // at offset 1000.
    ASSERT_TRUE(write_file(path, file.substr(0, 1000)));
    FileSink sink(path);
    auto head = get(hub.url("/p.zip"), sink, 1000);
    // The Range header is sent in every mode; the modes differ only in how the hub answers it.
    EXPECT_EQ(hub.seen().back().header("Range"), "bytes=1000-");
    ASSERT_EQ(head.has_value(), c.ok) << static_cast<int>(c.mode) << (head ? "" : head.error().message);
    auto now = read_file(path);
    ASSERT_TRUE(now);
    if (!c.ok) {
      // A reply that starts at the wrong byte fails with a message naming the requested offset,
      // and the partial file is not touched.
      EXPECT_NE(head.error().message.find("requested offset 1000"), std::string::npos)
          << head.error().message;
      EXPECT_EQ(*now, file.substr(0, 1000));  // left as it was
      continue;
    }
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->restarted, c.restarted);
    // A 416 answer is a success that writes nothing, so the file keeps its first 1000 bytes.
    if (c.status == 416) {
      EXPECT_EQ(*now, file.substr(0, 1000));
      continue;
    }
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(*now, file) << static_cast<int>(c.mode);  // read before finish: the data is written
    // The reported offset is 0 when the hub ignored the range and 1000 when it honoured it.
    EXPECT_EQ(head->offset, c.restarted ? 0 : 1000);
  }
}

TEST_F(DownloadClientTest, SizeIsBoundedBeforeAndWhileReading) {
  // Limits the client to 1000 bytes. /p.zip announces 200000 and must fail before the sink begins;
  // /nolength sends no length, so the limit has to stop it while reading.
  client.options().max_bytes = 1000;
  hub.file("/p.zip", file);
  hub.route("/nolength", [this](const test::HubRequest&) {
    HubAnswer a;
    a.body = file;
    a.content_length = false;
    return a;
  });
  StringSink announced;
  auto head = get(hub.url("/p.zip"), announced);
  ASSERT_FALSE(head);
  EXPECT_EQ(announced.begins, 0);
  StringSink unannounced;
  head = get(hub.url("/nolength"), unannounced);
  ASSERT_FALSE(head);
  EXPECT_LE(unannounced.data.size(), 1000u);
  EXPECT_NE(head.error().message.find("bound"), std::string::npos) << head.error().message;
}

TEST_F(DownloadClientTest, StalledTransferIsAborted) {
  // The hub sends 5000 bytes and then stops, so after one second with no progress the transfer is
  // aborted with exactly those bytes kept.
  client.options().stall_time = std::chrono::seconds(1);
  hub.stall_file("/p.zip", file, 5000);
  StringSink sink;
  auto head = get(hub.url("/p.zip"), sink);
  ASSERT_FALSE(head);
  EXPECT_EQ(sink.data, file.substr(0, 5000));
}

TEST_F(DownloadClientTest, CancelEndsTheTransfer) {
  // The hub sends 4096 bytes every 20 ms, and the sink sets the flag once 8192 bytes have arrived,
  // so cancelling ends the transfer well before all 200000 bytes.
  hub.trickle_file("/p.zip", file, 4096, std::chrono::milliseconds(20));
  std::atomic<bool> cancelled{false};
  StringSink sink;
  sink.on_write = [&](size_t n) {
    if (n >= 8192) cancelled = true;
  };
  auto head = client.get(
      DownloadRequest{.url = hub.url("/p.zip"), .offset = 0, .cancelled = [&] { return cancelled.load(); }},
      sink);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, kDownloadCancelled);
  EXPECT_LT(sink.data.size(), file.size());
}

TEST_F(DownloadClientTest, ProxiesFromTheEnvironmentAreIgnored) {
  hub.file("/p.zip", file);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  StringSink sink;
  auto head = get(hub.url("/p.zip"), sink);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(sink.data, file);
}

TEST(SafeBaseName, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.zip", "a.zip"},
      {"dir/a.zip", "a.zip"},
      {"c:\\x\\a.zip", "a.zip"},
      {" ../../a.zip ", "a.zip"},
      {"..", ""},
      {"x/..", ""},
      {".", ""},
      {"", ""},
      {"a/", ""},
      {"a\nb.zip", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_base_name(in), out) << in;
}

}  // namespace
}  // namespace zb::util
