#pragma once
// Form texts left as a language pack's default: such a text is not stored, so that it follows
// each reader's language; one stored by an earlier version is read as the default.
#include <string>
#include <string_view>

namespace zb::core {

// The text is the key's translation in one of the loaded language packs (after trimming).
bool IsPackagedText(std::string_view key, std::string_view text);

// What a reader is shown of a stored text whose default is the key's translation: the stored
// text trimmed, unless it is blank, `builtin`, or the key's translation in any loaded pack (the
// default as an earlier version stored it); then the key's translation in the reader's language,
// or `builtin` when no pack has the key.
std::string ReaderText(std::string_view key, std::string_view stored, std::string_view builtin);

}  // namespace zb::core
