#pragma once
// Character references as a browser's tokenizer reads them: every named reference of HTML (with
// ";" and the legacy names without it), decimal and hexadecimal references with or without the
// closing ";". In an attribute value a legacy name followed by "=", a letter or a digit stays as
// written; in text it is read all the same. The template escaper decodes attribute values with
// this before it reads them as URL, script or style; the HTML tokenizer decodes text and
// attribute values with it.
#include <cstddef>
#include <string>
#include <string_view>

namespace zb::util {

struct NamedCharRef {
  std::string_view name;  // without "&", with ";" where the name has one
  std::string_view text;  // UTF-8
};
extern const NamedCharRef kNamedCharRefs[];
extern const size_t kNamedCharRefCount;

// The reference that starts at s[at] == '&': appends what it stands for to out and returns the
// bytes it takes (the "&" included). Where none starts there, appends "&" and returns 1 (what
// follows is read as ordinary characters).
size_t decode_char_ref_at(std::string_view s, size_t at, bool in_attribute, std::string& out);

// Appends the decoded form of the attribute value text `s` to out.
void decode_attr_char_refs(std::string_view s, std::string& out);
std::string decode_attr_char_refs(std::string_view s);

// Whether `s` ends inside what may still become a character reference once more text follows
// ("&", "&am", "&#3", "&#x"): text after template syntax could change how it decodes.
bool ends_in_char_ref(std::string_view s);

}  // namespace zb::util
