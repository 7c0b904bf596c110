/*
 * Reads the public site's JSON settings files with a leading byte-order mark dropped, and writes
 * them atomically after creating a missing parent directory.
 */
#include "public/settings_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "util/fs.h"

namespace zb::pub {

Result<std::string> read_settings_text(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return text;
  // Only the three-byte UTF-8 mark at the very start is removed.
  if (text->size() > 2 && text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  return text;
}

Result<Json> read_settings_json(const std::string& path) {
  auto text = read_settings_text(path);
  if (!text) return std::unexpected(text.error());
  return util::json_parse(*text);
}

Result<void> write_settings_file(const std::string& path, std::string_view text) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // If is_directory itself fails, creation is still attempted, and its error is the one
    // reported.
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return fail("mkdir " + dir.string() + ": " + ec.message(), ec.value());
      ::chmod(dir.c_str(), 0755);
    }
  }
  return util::write_file_atomic(path, text, 0644);
}

}  // namespace zb::pub
