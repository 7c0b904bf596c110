/*
 * Creates a uniquely named directory under the system temporary directory, writes files below it
 * and removes it recursively when the TempDir is destroyed. ScopedCwd sets the process-wide
 * working directory for one scope and restores the old one on destruction. Both destructors use
 * the error_code overloads, so a failing cleanup is ignored rather than throwing from a
 * destructor.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zb::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zb-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX of tmpl in place, which is why the name is read back from
  // tmpl afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  // relative_path() drops any root, so write("/a/b.txt", ...) still lands at path_/a/b.txt.
  std::filesystem::path p = path_ / std::filesystem::path(relative).relative_path();
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

}  // namespace zb::test
