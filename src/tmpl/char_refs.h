#pragma once
// Character references as a browser's tokenizer reads them inside attribute values: every named
// reference of HTML (with ";" and the legacy names without it), decimal and hexadecimal
// references with or without the closing ";". The escaper decodes attribute values with this
// before it reads them as URL, script or style.
#include <cstddef>
#include <string>
#include <string_view>

namespace zb::tmpl::detail {

struct NamedCharRef {
  std::string_view name;  // without "&", with ";" where the name has one
  std::string_view text;  // UTF-8
};
extern const NamedCharRef kNamedCharRefs[];
extern const size_t kNamedCharRefCount;

// Appends the decoded form of the attribute value text `s` to out.
void decode_attr_char_refs(std::string_view s, std::string& out);
std::string decode_attr_char_refs(std::string_view s);

// Whether `s` ends inside what may still become a character reference once more text follows
// ("&", "&am", "&#3", "&#x"): text after template syntax could change how it decodes.
bool ends_in_char_ref(std::string_view s);

}  // namespace zb::tmpl::detail
