#pragma once
// The descriptors this process holds, for tests that check what a server opens and releases.
#include <filesystem>
#include <set>

namespace zb::test {

// The numbers of this process's open descriptors.
std::set<int> open_descriptors();
// How many of this process's descriptors are open on the file.
int descriptors_on(const std::filesystem::path& file);

}  // namespace zb::test
