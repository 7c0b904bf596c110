// The IP-geolocation update's parts without the network: zip extraction, paths and file
// information, the presence check's log, the metadata file, the hub reply's decoding, the check's
// comparison, the progress counter and the status record.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/ipgeo/ipgeo_detail.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace zb::admin::ipgeo {
namespace {

namespace fs = std::filesystem;

// One entry for a test archive. When directory is true the entry is a folder and data is not
// written.
struct ZipEntry {
  std::string name;
  std::string data;
  bool directory = false;
};

// A zip of the entries, stored uncompressed (so that a test can find and spoil an entry's bytes).
void write_zip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  // ZIP_TRUNCATE replaces whatever archive already sits at path. err receives libzip's error code
  // if opening fails.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // An ASSERT in this void helper returns only from write_zip, so a failure here leaves the
  // calling test running.
  ASSERT_NE(z, nullptr) << err;
  for (const auto& e : entries) {
    if (e.directory) {
      // ZIP_FL_ENC_RAW keeps the name's bytes exactly as given, so names with "..", backslashes or
      // a trailing slash reach the archive unchanged.
      ASSERT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW), 0) << zip_strerror(z);
      continue;
    }
    // With freep 0 libzip does not own the buffer and reads it only at zip_close. e.data must
    // therefore live until then, which the caller's entries vector ensures.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    // ZIP_FL_OVERWRITE replaces an entry of the same name instead of failing.
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    ASSERT_GE(i, 0) << zip_strerror(z);
    // ZIP_CM_STORE keeps the data uncompressed, so its bytes appear literally in the file for the
    // CRC test to find.
    ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A failed read yields "<missing>" rather than an empty string, so a missing file shows up plainly
// in a failed comparison.
std::string slurp(const fs::path& p) {
  auto t = util::read_file(p);
  return t ? *t : std::string("<missing>");
}

// Each case writes a fresh archive and extracts it over a target that already holds "old data".
// The third argument is the expected entry name. A folder path is accepted when its last part is
// that name. A ".." anywhere or a backslash is a path error, and any second entry, even a folder
// entry, is an entry-count error.
TEST(IpgeoZip, TakesOutTheSingleEntryOrRefusesTheShape) {
  const std::string xdb = "xdb-bytes-0123456789";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;  // the refusal's message key; empty: accepted
  } cases[] = {
      {"plain entry", {{"ip2region_v4.xdb", xdb}}, ""},
      {"entry inside a folder", {{"data/ip2region/ip2region_v4.xdb", xdb}}, ""},
      {"other name", {{"ip2region_v6.xdb", xdb}}, "admin.ipgeo.err_zip_name"},
      {"name as a folder of its own", {{"ip2region_v4.xdb/x", xdb}}, "admin.ipgeo.err_zip_name"},
      {"climbing name", {{"../ip2region_v4.xdb", xdb}}, "admin.ipgeo.err_zip_path"},
      {"climbing inside", {{"a/../../ip2region_v4.xdb", xdb}}, "admin.ipgeo.err_zip_path"},
      {"backslash folders", {{"data\\ip2region_v4.xdb", xdb}}, "admin.ipgeo.err_zip_path"},
      {"second entry", {{"ip2region_v4.xdb", xdb}, {"readme.txt", "hi"}}, "admin.ipgeo.err_zip_entries"},
      {"folder entry beside the file",
       {{"data/", "", true}, {"data/ip2region_v4.xdb", xdb}},
       "admin.ipgeo.err_zip_entries"},
      {"only a folder of that name", {{"ip2region_v4.xdb/", "", true}}, "admin.ipgeo.err_zip_entries"},
  };
  // A fresh TempDir per case keeps one case's archive or target from affecting the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string zip = dir.str() + "/p.zip";
    write_zip(zip, c.entries);
    auto target = dir.write("ip2region_v4.xdb", "old data");
    auto r = extractIpgeoZipSingleXdb(zip, target.string(), "ip2region_v4.xdb");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(slurp(target), xdb);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().key, c.error);
      // A name refusal carries the expected entry name as its only argument.
      if (c.error == "admin.ipgeo.err_zip_name") {
        EXPECT_EQ(r.error().args, std::vector<std::string>{"ip2region_v4.xdb"});
      }
      // Only the target's contents are checked; "old data" proves no refused archive wrote over
      // it.
      EXPECT_EQ(slurp(target), "old data");  // the installed file is untouched
    }
    // For accepted and refused archives alike, no "<target>.tmp" file may be left beside the
    // target.
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  }
}

// The fourth argument bounds the entry's size, and the bound is inclusive: 100 bytes pass and 101
// are refused.
TEST(IpgeoZip, DeclaredSizeIsBounded) {
  struct Case {
    size_t size;
    bool accepted;
  } cases[] = {{100, true}, {101, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    test::TempDir dir;
    // The entry name matches the expected name, so only the size decides the outcome.
    write_zip(dir.str() + "/p.zip", {{"ip2region_v6.xdb", std::string(c.size, 'x')}});
    auto r = extractIpgeoZipSingleXdb(dir.str() + "/p.zip", dir.str() + "/t.xdb", "ip2region_v6.xdb", 100);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error().key, "admin.ipgeo.err_xdb_size");
    }
    // A refused oversized entry leaves no target file at all.
    EXPECT_EQ(fs::exists(dir.str() + "/t.xdb"), c.accepted);
  }
}

TEST(IpgeoZip, SpoiledEntryFailsItsCrcAndLeavesTheTargetAlone) {
  test::TempDir dir;
  const std::string zip = dir.str() + "/p.zip";
  const std::string data = "0123456789ABCDEFGHIJ-the-data-of-the-entry";
  write_zip(zip, {{"ip2region_v4.xdb", data}});
  std::string bytes = slurp(zip);
  // The search works only because write_zip stores entries uncompressed.
  size_t at = bytes.find(data);
  ASSERT_NE(at, std::string::npos);
  // Flipping bit 0x20 turns '5' (0x35) into 0x15. The length and headers stay intact, so only the
  // CRC check can catch the change.
  bytes[at + 5] ^= 0x20;
  ASSERT_TRUE(util::write_file(zip, bytes).has_value());
  auto target = dir.write("ip2region_v4.xdb", "old data");
  auto r = extractIpgeoZipSingleXdb(zip, target.string(), "ip2region_v4.xdb");
  ASSERT_FALSE(r.has_value());
  // This checks the plain text for "CRC", not a message key.
  EXPECT_NE(r.error().plain.find("CRC"), std::string::npos) << r.error().text();
  EXPECT_EQ(slurp(target), "old data");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(IpgeoZip, NotAZipFailsToOpen) {
  test::TempDir dir;
  auto zip = dir.write("p.zip", "this is no zip archive");
  auto r = extractIpgeoZipSingleXdb(zip.string(), dir.str() + "/t.xdb", "ip2region_v4.xdb");
  ASSERT_FALSE(r.has_value());
  // Junk input gives the open error, with one non-empty argument carrying the reason it could not
  // be opened.
  EXPECT_EQ(r.error().key, "admin.ipgeo.err_zip_open");
  ASSERT_EQ(r.error().args.size(), 1u);
  EXPECT_FALSE(r.error().args[0].empty());
}

// The configured path is trimmed. When empty, the default is used. A relative path is joined to
// base, while an absolute one ignores base. The result is normalised: "//", "." and "a/.."
// collapse. An empty base leaves a relative path relative. A blank configured path with an empty
// default gives "".
TEST(IpgeoPaths, ResolutionTable) {
  struct Case {
    std::string base, configured, def, want;
  } cases[] = {
      {"/srv/app", "", "data/ip2region/ip2region_v4.xdb", "/srv/app/data/ip2region/ip2region_v4.xdb"},
      {"/srv/app", "  custom/v4.xdb  ", "data/x.xdb", "/srv/app/custom/v4.xdb"},
      {"/srv/app", "/abs//dir/../v4.xdb", "data/x.xdb", "/abs/v4.xdb"},
      {"", "rel/./v4.xdb", "data/x.xdb", "rel/v4.xdb"},
      {"/srv/app", "   ", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveIPGeoXdbPath(c.base, c.configured, c.def), c.want) << c.configured;
}

TEST(IpgeoPaths, FileInformation) {
  test::TempDir dir;
  dir.write("data/ip2region/ip2region_v4.xdb", "12345");
  fs::create_directories(dir.path() / "data/ip2region/ip2region_v6.xdb");
  // The surrounding spaces are trimmed in the reported "path".
  Json file = ipgeoFileInfo(dir.str(), " data/ip2region/ip2region_v4.xdb ");
  EXPECT_EQ(file["path"], "data/ip2region/ip2region_v4.xdb");
  EXPECT_EQ(file["abs_path"], dir.str() + "/data/ip2region/ip2region_v4.xdb");
  EXPECT_EQ(file["exists"], true);
  EXPECT_EQ(file["size_bytes"], 5);
  EXPECT_GT(file["modified_at"].get<int64_t>(), 0);
  Json folder = ipgeoFileInfo(dir.str(), "data/ip2region/ip2region_v6.xdb");
  // A directory at the path reports exists false and size 0. The presence check below counts the
  // same directory as present.
  EXPECT_EQ(folder["exists"], false);
  EXPECT_EQ(folder["size_bytes"], 0);
  // An absolute path is used as given, and the base "/elsewhere" plays no part.
  Json absolute = ipgeoFileInfo("/elsewhere", dir.str() + "/data/ip2region/ip2region_v4.xdb");
  EXPECT_EQ(absolute["abs_path"], dir.str() + "/data/ip2region/ip2region_v4.xdb");
  EXPECT_EQ(absolute["exists"], true);
}

TEST(IpgeoPresence, LogsEachMissingFileAndOneSummary) {
  struct Case {
    bool v4, v6;
    std::vector<std::string> lines;  // "%B" stands for the base directory
  } cases[] = {
      {false,
       false,
       {"warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: %B/v4.xdb (stat %B/v4.xdb: No such file "
        "or "
        "directory)",
        "warn: [ipgeo] ip2region v6 xdb 未找到，IPv6 归属地不可用: %B/data/ip2region/ip2region_v6.xdb (stat "
        "%B/data/ip2region/ip2region_v6.xdb: No such file or directory)",
        "warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ "
        "后重启，或后台 "
        "IP库升级）"}},
      {true,
       false,
       {"warn: [ipgeo] ip2region v6 xdb 未找到，IPv6 归属地不可用: %B/data/ip2region/ip2region_v6.xdb (stat "
        "%B/data/ip2region/ip2region_v6.xdb: No such file or directory)",
        "[ipgeo] ip2region v4 present (v6 off): %B/v4.xdb (lookup engine not wired yet)"}},
      {false,
       true,
       {"warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: %B/v4.xdb (stat %B/v4.xdb: No such file "
        "or "
        "directory)",
        "[ipgeo] ip2region v6 present (v4 off): %B/data/ip2region/ip2region_v6.xdb (lookup engine not wired "
        "yet)"}},
      {true,
       true,
       {"[ipgeo] ip2region files present: v4=%B/v4.xdb v6=%B/data/ip2region/ip2region_v6.xdb (lookup engine "
        "not "
        "wired yet)"}},
  };
  for (const auto& c : cases) {
    // The trace label is "10" when only v4 exists, and so on.
    SCOPED_TRACE(std::to_string(c.v4) + std::to_string(c.v6));
    test::TempDir dir;
    // v4 is configured as " v4.xdb " under base. v6 is configured empty, so the expected lines
    // show its default path data/ip2region/ip2region_v6.xdb.
    if (c.v4) dir.write("v4.xdb", "x");
    // A directory in the place of the file counts as present here.
    if (c.v6) fs::create_directories(dir.path() / "data/ip2region/ip2region_v6.xdb");
    // Captured warnings carry the "warn: " prefix and info lines carry none, as the expected lines
    // show.
    test::LogCapture log;
    InitIPGeo(dir.str(), " v4.xdb ", "");
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      // Replaces each "%B" with the base directory before comparing.
      for (size_t at; (at = l.find("%B")) != std::string::npos;) l.replace(at, 2, dir.str());
      want.push_back(l);
    }
    // Order counts: each missing file's warning comes first, then a single summary line. When both
    // files exist, the summary is the only line.
    EXPECT_EQ(log.lines(), want);
  }
}

TEST(IpgeoMeta, InstallOfOneKindKeepsTheOther) {
  test::TempDir dir;
  // With no metadata file, both kinds are absent.
  EXPECT_FALSE(loadIpgeoMeta(dir.str()).v4.has_value());
  // The entry fields are published_at, sha256, filename and installed_at, in the order the JSON
  // below shows.
  ASSERT_TRUE(saveIpgeoMetaKind(dir.str(), "v4", {100, "aa", "v4.zip", 1000}).has_value());
  ASSERT_TRUE(saveIpgeoMetaKind(dir.str(), "v6", {200, "bb", "v6.zip", 2000}).has_value());
  // Saving v6 again replaces only the v6 entry; the v4 entry stays.
  ASSERT_TRUE(saveIpgeoMetaKind(dir.str(), "v6", {300, "cc", "v6b.zip", 3000}).has_value());
  ipgeoMetaFile m = loadIpgeoMeta(dir.str());
  ASSERT_TRUE(m.v4 && m.v6);
  EXPECT_EQ(m.v4->PublishedAt, 100);
  EXPECT_EQ(m.v4->SHA256, "aa");
  EXPECT_EQ(m.v6->Filename, "v6b.zip");
  EXPECT_EQ(m.v6->InstalledAt, 3000);
  // The file sits at cache/ipgeo_meta.json with two-space indentation, fixed key order and no
  // trailing newline.
  EXPECT_EQ(
      slurp(dir.path() / "cache/ipgeo_meta.json"),
      "{\n  \"v4\": {\n    \"published_at\": 100,\n    \"sha256\": \"aa\",\n    \"filename\": \"v4.zip\",\n"
      "    \"installed_at\": 1000\n  },\n  \"v6\": {\n    \"published_at\": 300,\n    \"sha256\": \"cc\",\n"
      "    \"filename\": \"v6b.zip\",\n    \"installed_at\": 3000\n  }\n}");
}

TEST(IpgeoMeta, UnreadableFileIsNoMetadata) {
  // Broken JSON, a non-object root, a string date and a non-object entry all load as no metadata.
  for (std::string text : {"{", "[]", R"({"v4":{"published_at":"soon"}})", R"({"v4":5})"}) {
    SCOPED_TRACE(text);
    test::TempDir dir;
    dir.write("cache/ipgeo_meta.json", text);
    ipgeoMetaFile m = loadIpgeoMeta(dir.str());
    EXPECT_FALSE(m.v4.has_value());
    // Empty metadata serialises to {}, with no null members.
    EXPECT_EQ(to_json(m), Json::object());
  }
}

// Builds a v4 hub offer whose only varying field is its publish date.
hubIpgeoPackage offer(int64_t published_at) {
  hubIpgeoPackage p;
  p.Kind = "v4";
  p.PublishedAt = published_at;
  p.Filename = "ip2region_v4.zip";
  p.PackageURL = "https://hub.example.com/ip2region_v4.zip";
  p.SHA256 = "ab";
  p.SizeBytes = 10;
  return p;
}

TEST(IpgeoCheck, StatusAgainstTheDefaultFileAndTheMetadata) {
  struct Case {
    const char* what;
    bool file;
    std::optional<int64_t> local;
    int64_t offered;
    std::string status;
  } cases[] = {
      {"no file", false, 500, 100, "missing"},
      {"file without metadata", true, std::nullopt, 1, "outdated"},
      {"file, older metadata", true, 99, 100, "outdated"},
      {"file, same date", true, 100, 100, "latest"},
      {"file, newer metadata", true, 101, 100, "latest"},
      {"file without metadata, undated offer", true, std::nullopt, 0, "latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    // The check looks at the default path data/ip2region/ip2region_v4.xdb under the base.
    if (c.file) dir.write("data/ip2region/ip2region_v4.xdb", "x");
    ipgeoMetaFile meta;
    if (c.local) meta.v4 = ipgeoMetaEntry{*c.local, "x", "y", 1};
    meta.v6 = ipgeoMetaEntry{999999, "x", "y", 1};  // another kind's entry counts for nothing
    Json o = ipgeo_check_result("v4", std::optional(offer(c.offered)), meta, dir.str());
    EXPECT_EQ(o["available"], true);
    EXPECT_EQ(o["status"], c.status);
    // "missing" is updatable as well as "outdated".
    EXPECT_EQ(o["updatable"], c.status != "latest");
    EXPECT_EQ(o["local_published_at"], c.local.value_or(0));
    EXPECT_EQ(o["hub"]["published_at"], c.offered);
    EXPECT_EQ(o["error"], "");
  }
}

TEST(IpgeoCheck, NoOfferAndFailedQuery) {
  test::TempDir dir;
  // With no offer the object has exactly these members: hub null and no status.
  Json none = ipgeo_check_result("v6", std::optional<hubIpgeoPackage>(), {}, dir.str());
  EXPECT_EQ(
      none,
      Json({{"hub", nullptr}, {"kind", "v6"}, {"available", false}, {"updatable", false}, {"error", ""}}));
  // A failed hub query copies its message into "error" and leaves hub null.
  Result<std::optional<hubIpgeoPackage>> failed = fail("The update hub answered HTTP 502");
  Json err = ipgeo_check_result("v4", failed, {}, dir.str());
  EXPECT_EQ(err["error"], "The update hub answered HTTP 502");
  EXPECT_EQ(err["available"], false);
  EXPECT_TRUE(err["hub"].is_null());
}

TEST(IpgeoProgress, PercentTable) {
  struct Case {
    int64_t received, total;
    int want;
  } cases[] = {{0, 0, 0},     {500, 0, 0},     {500, -1, 0},     {0, 1000, 0},     {1, 1000, 1},
               {12, 1000, 1}, {500, 1000, 45}, {1000, 1000, 90}, {5000, 1000, 90}, {999, 1000, 89}};
  for (const auto& c : cases)
    EXPECT_EQ(ipgeo_download_percent(c.received, c.total), c.want) << c.received << "/" << c.total;
}

TEST(IpgeoProgress, ReportsAtMostEvery200MillisecondsAndStaysBelow91) {
  test::TempDir dir;
  // The status file is written at cache/ipgeo-download.json relative to the working directory,
  // hence the scoped cwd.
  test::ScopedCwd cwd(dir.path());
  // The status is process-wide, so it is reset before and after to keep other tests unaffected.
  reset_ipgeo_status_for_tests();
  using namespace std::chrono_literals;
  auto t0 = ipgeoProgressWriter::Clock::now();
  // The argument is the announced total of 1000 bytes.
  ipgeoProgressWriter w(1000);
  w.add(100, t0);  // the first chunk only starts the clock
  EXPECT_EQ(ipgeoStatusSnapshot().Received, 0);
  // At 199 ms the record is still not updated.
  w.add(100, t0 + 199ms);
  EXPECT_EQ(ipgeoStatusSnapshot().Received, 0);
  w.add(300, t0 + 500ms);
  auto s = ipgeoStatusSnapshot();
  EXPECT_EQ(s.State, "running");
  EXPECT_EQ(s.Received, 500);
  EXPECT_EQ(s.Total, 1000);
  EXPECT_EQ(s.Percent, 45);
  // Speed counts the 100 + 300 bytes added after t0 over the 0.5 s since t0: 400 / 0.5 = 800.
  EXPECT_EQ(s.SpeedBPS, 800);  // 400 bytes since the report moment, in half a second
  w.add(5000, t0 + 1500ms);    // more than announced still shows 90
  EXPECT_EQ(ipgeoStatusSnapshot().Percent, 90);
  // Every change reaches the status file.
  auto file = util::json_parse(slurp(dir.path() / "cache/ipgeo-download.json"));
  ASSERT_TRUE(file.has_value());
  // The file shows the latest update: 5500 bytes received, percent still 90.
  EXPECT_EQ((*file)["received"], 5500);
  EXPECT_EQ((*file)["percent"], 90);
  reset_ipgeo_status_for_tests();
}

TEST(IpgeoStatus, RecordJsonLeavesOutEmptyTexts) {
  ipgeoDownloadStatus s;
  s.UpdatedAt = 7;
  // Kind, filename and error are left out when empty; the numbers always appear.
  EXPECT_EQ(util::json_encode(to_json(s)),
            R"({"state":"idle","received":0,"total":0,"percent":0,"speed_bps":0,"updated_at":7})");
  // The aggregate order is State, Kind, Filename, Received, Total, Percent, SpeedBPS, Error,
  // UpdatedAt.
  s = {"error", "v6", "a.zip", 1, 2, 3, 4, plain_text("No space left on device"), 5};
  EXPECT_EQ(util::json_encode(to_json(s)),
            R"({"state":"error","kind":"v6","filename":"a.zip","received":1,"total":2,"percent":3,)"
            R"("speed_bps":4,"error":"No space left on device","updated_at":5})");
}

TEST(IpgeoStatus, DismissResetsOnlyAFinishedRecord) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  reset_ipgeo_status_for_tests();
  setIpgeoStatus([](ipgeoDownloadStatus& r) {
    r.State = "running";
    r.Kind = "v4";
    r.Received = 10;
  });
  // A "running" record is not dismissed.
  DismissIpgeoDownloadStatus();
  EXPECT_EQ(ipgeoStatusSnapshot().State, "running");
  setIpgeoStatus([](ipgeoDownloadStatus& r) {
    r.State = "error";
    r.Error = later_text("admin.ipgeo.err_download_status", "404");
  });
  // While the task slot is held, even an "error" record stays.
  ASSERT_TRUE(try_take_ipgeo_task());  // a task exists: nothing happens
  DismissIpgeoDownloadStatus();
  EXPECT_EQ(ipgeoStatusSnapshot().State, "error");
  release_ipgeo_task(nullptr);
  // Once the slot is released, dismissing an "error" record resets state, kind, counters and error
  // to the idle record.
  DismissIpgeoDownloadStatus();
  auto s = ipgeoStatusSnapshot();
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.Kind, "");
  EXPECT_EQ(s.Received, 0);
  EXPECT_TRUE(s.Error.empty());
  reset_ipgeo_status_for_tests();
}

}  // namespace
}  // namespace zb::admin::ipgeo
