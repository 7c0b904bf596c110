// Atomic file writes: concurrent writers of one file, and a failed write.
#include "util/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zb::util {
namespace {

namespace fs = std::filesystem;

// The names in a directory.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What writer w puts in its n-th write: a header naming both, then filling that a torn or
// mixed file would not repeat.
std::string content_of(int w, int n) {
  std::string head = "writer " + std::to_string(w) + " write " + std::to_string(n) + "\n";
  return head + std::string(96 * 1024 + w * 977 + n, static_cast<char>('a' + w % 26)) + "\nend\n";
}

TEST(WriteFileAtomic, ConcurrentWritersEachLeaveAWholeFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  constexpr int kWriters = 12, kWrites = 15;
  std::set<std::string> written;
  for (int w = 0; w < kWriters; ++w)
    for (int n = 0; n < kWrites; ++n) written.insert(content_of(w, n));

  std::atomic<int> failures{0}, torn{0}, reads{0};
  std::atomic<bool> done{false};
  // A reader sees the previous whole file or the next one, never a part of one.
  std::thread reader([&] {
    while (!done.load()) {
      auto t = read_file(target);
      if (!t) continue;  // not written yet
      ++reads;
      if (!written.contains(*t)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int n = 0; n < kWrites; ++n)
        if (!write_file_atomic(target, content_of(w, n), 0640)) ++failures;
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  auto last = read_file(target);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_TRUE(written.contains(*last));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});  // no temporary left
}

TEST(WriteFileAtomic, FailedRenameLeavesNoTemporary) {
  test::TempDir dir;
  // The target is a directory that is not empty: the file cannot replace it.
  dir.write("taken/inner", "x");
  auto w = write_file_atomic(dir.path() / "taken", "data");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("rename"), std::string::npos) << w.error().message;
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
  EXPECT_EQ(*read_file(dir.path() / "taken/inner"), "x");
}

TEST(WriteFileAtomic, KeepsANarrowerModeOnlyWhenAsked) {
  test::TempDir dir;
  const fs::path target = dir.write("conf", "old");
  fs::permissions(target, fs::perms(0600));
  ASSERT_TRUE(write_file_atomic(target, "new", 0644, true));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(write_file_atomic(target, "newer", 0644));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(*read_file(target), "newer");
}

}  // namespace
}  // namespace zb::util
