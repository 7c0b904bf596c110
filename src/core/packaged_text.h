#pragma once
// Form texts left as a language pack's default: such a text is not stored, so that it follows
// each reader's language.
#include <string_view>

namespace zb::core {

// The text is the key's translation in one of the loaded language packs (after trimming).
bool IsPackagedText(std::string_view key, std::string_view text);

}  // namespace zb::core
