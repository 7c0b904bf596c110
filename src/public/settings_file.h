#pragma once
// The small JSON settings files of the public site under cache/: read with a leading UTF-8
// byte-order mark skipped; written through a temporary file of its own in the same directory
// that is synced and renamed into place (mode 0644, the directory made with 0755 when missing),
// so a reader never sees half a file.
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace zb::pub {

// The file's text without a leading byte-order mark; an error when it cannot be read (a missing
// file included: the code is ENOENT then).
Result<std::string> read_settings_text(const std::string& path);
// The decoded file; an error when it is missing, unreadable or not JSON.
Result<Json> read_settings_json(const std::string& path);
Result<void> write_settings_file(const std::string& path, std::string_view text);

}  // namespace zb::pub
