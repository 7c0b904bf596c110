// Package file names, their versions and the order of stored packages.
#include "admin/hub/ota_names.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "admin/hub/ota_files.h"
#include "core/brand.h"
#include "support/temp_dir.h"

namespace zb::admin::hub {
namespace {

// P is read once when the test binary starts, and every name below is built from it.
const std::string P = core::GetProductCode();

TEST(OtaNames, AllowedBasenames) {
  // Accepted names are P, a hyphen, a three-part numeric version, ".zip", and an optional single
  // ".part". They are checked after trimming, and only the last segment after "/" or "\" counts.
  // Other prefixes, two-part versions, a "v" prefix, other extensions and extra suffixes are
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {P + "-1.2.3.zip", true},
      {P + "-10.20.30.zip.part", true},
      {"dir/" + P + "-1.2.3.zip", true},
      {"c:\\x\\" + P + "-1.2.3.zip", true},
      {"  " + P + "-1.2.3.zip  ", true},
      {"other-1.2.3.zip", false},
      {P + "-1.2.zip", false},
      {P + "-v1.2.3.zip", false},
      {P + "-1.2.3.tar.gz", false},
      {P + "-1.2.3.zip.part.part", false},
      {P + "-1.2.3.zipx", false},
      {"x" + P + "-1.2.3.zip", false},
      {P + "-1.2.3.zip/", true},  // a trailing separator is no segment of its own
      {"", false},
      {"..", false},
      {"../" + P + "-1.2.3.zip", true},  // only the last segment counts
      {P + "..-1.2.3.zip", false},
      {core::GetProductCode() == "zembrite" ? "Zembrite-1.2.3.zip" : "Kolvane-1.2.3.zip", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(otaAllowedBasename(name), ok) << name;
}

TEST(OtaNames, BaseNamesAndAddresses) {
  // Both separators split the path, and surrounding spaces are trimmed first.
  EXPECT_EQ(filepathBaseSafe("a\\b\\c.zip"), "c.zip");
  EXPECT_EQ(filepathBaseSafe(" x/y.zip "), "y.zip");
  // The query string is dropped from the URL. An address ending in "/" or "." yields an empty
  // name.
  EXPECT_EQ(defaultOTAFilenameFromURL("https://h.example/dl/" + P + "-1.2.3.zip?x=1"), P + "-1.2.3.zip");
  EXPECT_EQ(defaultOTAFilenameFromURL("https://h.example/dl/"), "");
  EXPECT_EQ(defaultOTAFilenameFromURL("https://h.example/dl/."), "");
}

TEST(OtaNames, SafeJoinStaysInTheDirectory) {
  test::TempDir dir;
  // The join keeps only the last segment of the name, so the leading "../../" cannot leave the
  // directory.
  auto ok = otaSafeJoin(dir.path(), "../../" + P + "-1.2.3.zip");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir.path() / (P + "-1.2.3.zip"));
  // A trailing separator on the directory does not change the resulting file's parent.
  auto trailing = otaSafeJoin(dir.path() / "", P + "-1.2.3.zip.part");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->parent_path(), dir.path());
  // Names that are not package names are refused, and so is a cache path. A two-part version is
  // refused even under an absolute path.
  for (const std::string& bad : {std::string("config.json"), std::string(".."),
                                 std::string("cache/ota-download.json"), "/etc/" + P + "-1.2.zip"})
    EXPECT_FALSE(otaSafeJoin(dir.path(), bad)) << bad;
}

TEST(OtaNames, Versions) {
  // The version is taken from the last segment, with or without ".part". A name with another
  // prefix gives an empty string.
  EXPECT_EQ(parseOTAVersionFromName("/a/" + P + "-1.2.3.zip.part"), "1.2.3");
  EXPECT_EQ(parseOTAVersionFromName(P + "-1.2.3.zip"), "1.2.3");
  EXPECT_EQ(parseOTAVersionFromName("other-1.2.3.zip"), "");
  // A leading "v" or "V", even repeated, is dropped, and so is everything from "-" or "+". A part
  // without leading digits counts as 0, and a part is read up to its first non-digit after spaces.
  // An empty string gives {0}, and a part too large for int64 gives 0.
  const std::pair<std::string, std::vector<int64_t>> parts[] = {
      {"v1.2.3-beta", {1, 2, 3}},
      {" V2.0 ", {2, 0}},
      {"vV3.1+build", {3, 1}},
      {"1.x.3", {1, 0, 3}},
      {"1. 7a.3", {1, 7, 3}},
      {"", {0}},
      {"99999999999999999999.1", {0, 1}},
  };
  for (const auto& [v, want] : parts) EXPECT_EQ(otaSemVerParts(v), want) << v;
  struct Cmp {
    const char* a;
    const char* b;
    int want;
  };
  // Missing parts compare as zero and parts compare as numbers, so 1.10.0 is above 1.9.9. Suffixes
  // such as "-rc1" do not affect the order.
  const Cmp cmps[] = {{"1.2", "1.2.0", 0},
                      {"1.10.0", "1.9.9", 1},
                      {"1.2.3", "1.2.4", -1},
                      {"v2.0.0", "1.99.99", 1},
                      {"1.2.3-rc1", "1.2.3", 0}};
  for (const auto& c : cmps) EXPECT_EQ(otaSemVerCompare(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(OtaNames, JsonFields) {
  auto j = nlohmann::json::parse(R"({"s":" x ","n":12,"f":1.5,"big":1e21,"m":1000000,"t":true,"z":null,)"
                                 R"("neg":-3.9,"str":"42"})");
  // Strings come back untrimmed. Numbers, even integers, come back as printf "%g" would print
  // them, so 1000000 gives "1e+06". Booleans become "true", and null or absent members give "".
  EXPECT_EQ(jsonStringField(j, "s"), " x ");
  EXPECT_EQ(jsonStringField(j, "n"), "12");
  EXPECT_EQ(jsonStringField(j, "f"), "1.5");
  EXPECT_EQ(jsonStringField(j, "big"), "1e+21");
  EXPECT_EQ(jsonStringField(j, "m"), "1e+06");
  EXPECT_EQ(jsonStringField(j, "t"), "true");
  EXPECT_EQ(jsonStringField(j, "z"), "");
  EXPECT_EQ(jsonStringField(j, "absent"), "");
  EXPECT_EQ(jsonInt64Field(j, "n"), 12);
  // -3.9 is cut toward zero to -3. A string holding digits is not converted and gives 0.
  EXPECT_EQ(jsonInt64Field(j, "neg"), -3);
  EXPECT_EQ(jsonInt64Field(j, "str"), 0);
  EXPECT_EQ(jsonInt64Field(j, "absent"), 0);
}

void set_mtime(const std::filesystem::path& p, time_t t) {
  // utimes sets both the access time and the modification time to t, with zero microseconds.
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(OtaFiles, ListingOrder) {
  test::TempDir dir;
  struct File {
    std::string name;
    time_t mtime;
  };
  // Only regular files with package names are listed, so the two-part "2.0.zip", other products,
  // notes.txt and a directory named like a package are left out. Higher versions come first. The
  // two 1.9 names with equal version and time are ordered by name, and in each version shown here
  // the ".part" file follows the complete ones.
  const File files[] = {
      {P + "-1.2.0.zip.part", 1700000300}, {P + "-1.2.0.zip", 1700000100},  {P + "-1.10.0.zip", 1700000000},
      {P + "-1.9.0.zip", 1700000900},      {P + "-1.9.00.zip", 1700000900},  // same version and time: by name
      {P + "-1.9.0.zip.part", 1700000950}, {P + "-2.0.zip", 1700000000},    {"other-3.0.0.zip", 1700000000},
      {"notes.txt", 1700000000},
  };
  for (const auto& f : files) {
    auto p = dir.write(f.name, "x" + f.name);
    set_mtime(p, f.mtime);
  }
  std::filesystem::create_directory(dir.path() / (P + "-9.9.9.zip"));
  auto listed = scanOTAFiles(dir.path());
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.filename);
  EXPECT_EQ(names,
            (std::vector<std::string>{P + "-1.10.0.zip", P + "-1.9.0.zip", P + "-1.9.00.zip",
                                      P + "-1.9.0.zip.part", P + "-1.2.0.zip", P + "-1.2.0.zip.part"}));
  const auto& part = listed->back();
  EXPECT_TRUE(part.is_partial);
  EXPECT_EQ(part.version, "1.2.0");
  EXPECT_EQ(part.modified_at, 1700000300);
  // Each file holds "x" plus its own name, so its size is one more than the name's length.
  EXPECT_EQ(part.size_bytes, static_cast<int64_t>(1 + part.filename.size()));
  EXPECT_EQ(util::json_encode(to_json(part)),
            R"({"filename":")" + part.filename + R"(","version":"1.2.0","size_bytes":)" +
                std::to_string(part.size_bytes) + R"(,"modified_at":1700000300,"is_partial":true})");

  test::TempDir empty;
  auto none = scanOTAFiles(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A directory that does not exist is an error rather than an empty list.
  EXPECT_FALSE(scanOTAFiles(empty.path() / "missing"));
}

}  // namespace
}  // namespace zb::admin::hub
