/*
 * Tests the site snapshot file: writing a list of sites into a directory, reading it back, the
 * bound on sites and bytes, and the refusal of damaged files. `sample_site` builds records that
 * differ only in key and id, so each read-back entry can be traced to the site it came from.
 */
#include "pipeline/intake/site_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zb::pipeline {
namespace {

// Key and id both come from `id`, so 2 gives "key-2" with id 2; every other field is fixed.
SnapshotSite sample_site(int64_t id) {
  SnapshotSite s;
  s.site_key = "key-" + std::to_string(id);
  s.site.site = CollectSite{.id = id,
                            .user_id = 7,
                            .collect_enabled = 1,
                            .status = 1,
                            .domain = "shop.example",
                            .owner_found = true,
                            .owner_status = 1,
                            .max_events_month = 5000};
  s.site.origins = {"https://www.shop.example", "blog.example"};
  return s;
}

TEST(SiteSnapshot, WrittenFileReadsBackWithOwnerOnlyMode) {
  test::TempDir dir;
  ASSERT_TRUE(write_site_snapshot(dir.path(), {sample_site(1), sample_site(2)}));
  // Masking `st_mode` with 0777 keeps only the permission bits, so 0600 means the owner alone may
  // read and write.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kSiteSnapshotFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_site_snapshot(dir.path());
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  // Index 1 is the second site written, so this checks order as well as content.
  const SnapshotSite& s = (*back)[1];
  EXPECT_EQ(s.site_key, "key-2");
  EXPECT_EQ(s.site.site.id, 2);
  EXPECT_EQ(s.site.site.user_id, 7);
  EXPECT_EQ(s.site.site.domain, "shop.example");
  EXPECT_TRUE(s.site.site.owner_found);
  EXPECT_EQ(s.site.site.max_events_month, 5000);
  EXPECT_EQ(s.site.origins, sample_site(2).site.origins);
  // Written again, it replaces the old file whole.
  ASSERT_TRUE(write_site_snapshot(dir.path(), {sample_site(3)}));
  back = read_site_snapshot(dir.path());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().site_key, "key-3");
}

TEST(SiteSnapshot, HoldsAtMostItsBoundOfSites) {
  std::vector<SnapshotSite> many;
  for (int64_t i = 0; i < static_cast<int64_t>(kSiteSnapshotMaxSites) + 5; ++i)
    many.push_back(sample_site(i));
  // Encoding five sites beyond the bound must still fit the byte bound and decode to exactly
  // `kSiteSnapshotMaxSites`, so the surplus is dropped rather than the whole list refused.
  const std::string text = encode_site_snapshot(many);
  EXPECT_LE(text.size(), kSiteSnapshotMaxBytes);
  auto back = decode_site_snapshot(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kSiteSnapshotMaxSites);
}

TEST(SiteSnapshot, MissingFileIsEmptyAndDamagedOnesAreRefused) {
  test::TempDir dir;
  auto none = read_site_snapshot(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Each refused text: empty, unfinished JSON, an array where an object is needed, version 2, and
  // a site whose key is a number.
  for (const std::string bad :
       {"", "{", "[]", R"({"version":2,"sites":[]})", R"({"version":1,"sites":[{"key":1}]})"}) {
    // The truncating open replaces the previous bad text, so each read sees only the current one.
    std::ofstream(dir.path() / kSiteSnapshotFile, std::ios::trunc) << bad;
    EXPECT_FALSE(read_site_snapshot(dir.path())) << bad;
  }
  // One byte over the size bound is refused even though the content is only spaces.
  std::ofstream(dir.path() / kSiteSnapshotFile, std::ios::trunc)
      << std::string(kSiteSnapshotMaxBytes + 1, ' ');
  EXPECT_FALSE(read_site_snapshot(dir.path()));
}

}  // namespace
}  // namespace zb::pipeline
