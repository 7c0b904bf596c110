#pragma once
// The software packages stored in the working directory: complete packages and partial
// downloads, newest version first, and their digests.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace zb::admin::hub {

struct otaFileEntry {
  std::string filename;  // no directory
  std::string version;
  int64_t size_bytes = 0;
  int64_t modified_at = 0;  // Unix seconds
  bool is_partial = false;
};

Json to_json(const otaFileEntry& e);

// The package files directly in dir (directories and other names left out), the higher version
// first, among equal versions a complete file before a partial one, then the later modification
// first; files equal in all three keep the order by name.
Result<std::vector<otaFileEntry>> scanOTAFiles(const std::filesystem::path& dir);

// SHA-256 of a file as 64 lower-case hexadecimal digits.
Result<std::string> otaFileSHA256(const std::filesystem::path& path);

struct otaVerifyResult {
  bool ok = false;     // readable, and equal to the expected digest when one was given
  std::string sha256;  // "" when the file could not be read
};
otaVerifyResult verifyOTAFileSHA256(const std::filesystem::path& path, const std::string& expected);

}  // namespace zb::admin::hub
