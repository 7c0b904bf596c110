#pragma once
// File helpers. Settings and state files go to a temporary file of their own in the same
// directory ("<name>.tmp.<random>"), are synced and renamed into place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb::util {

Result<std::string> read_file(const std::filesystem::path& p);
// Atomic write: a new temporary file of a unique name (created exclusively, so concurrent
// writers of one file never share one), fsync, rename, fsync of the directory; a failure removes
// the temporary file. mode is applied to the new
// file; keep_narrower keeps an existing file's mode when it grants less than mode.
Result<void> write_file_atomic(const std::filesystem::path& p, std::string_view data, unsigned mode = 0644,
                               bool keep_narrower = false);
// Plain overwrite in place (truncate and write), for files that are rewritten in place.
Result<void> write_file(const std::filesystem::path& p, std::string_view data, unsigned mode = 0644);

bool is_regular_file(const std::filesystem::path& p);
bool is_directory(const std::filesystem::path& p);
bool path_exists(const std::filesystem::path& p);
// Modification time in whole Unix seconds, or nothing when the file is missing.
std::optional<int64_t> mtime_unix(const std::filesystem::path& p);

// Go-style lexical cleaning of a slash path ("/a/../b/" -> "/b", "" -> ".").
std::string clean_path(std::string_view p);
std::string path_ext(std::string_view name);  // ".css", or "" (from the last "." after the last "/")
std::string path_base(std::string_view p);
std::string path_dir(std::string_view p);

}  // namespace zb::util
