/*
 * Decodes HTML character references. decode_char_ref_at picks the numeric or the named decoder by
 * whether "#" follows the "&", and falls back to a literal "&" when neither matches.
 * decode_attr_char_refs copies text between ampersands unchanged and hands each ampersand to it.
 * ends_in_char_ref tells whether a text's tail could still grow into a reference.
 */
#include "util/char_refs.h"

#include <algorithm>

#include "util/utf8.h"

namespace zb::util {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the tokenizer makes of a numeric reference's value: no NUL, no surrogates, nothing past
// U+10FFFF, and the C1 range read as Windows-1252.
char32_t numeric_char(char32_t cp) {
  static constexpr char32_t kWindows1252[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
  };
  // For example, "&#0;" and "&#xD800;" both decode to the replacement character.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacementChar;
  if (cp >= 0x80 && cp <= 0x9F) return kWindows1252[cp - 0x80];
  return cp;
}

// Decodes a numeric reference at s[i] == '&', s[i+1] == '#'; 0 when it is none.
size_t numeric_ref(std::string_view s, size_t i, std::string& out) {
  size_t k = i + 2;
  bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
  if (hex) ++k;
  const size_t digits = k;
  char32_t cp = 0;
  while (k < s.size()) {
    int d = digit_value(s[k], hex);
    if (d < 0) break;
    // Once the value passes U+10FFFF it stops growing, so a long run of digits cannot overflow and
    // still ends as the replacement character. All the digits are consumed either way.
    if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
    ++k;
  }
  // "&#;" and "&#x;" have no digits and decode to nothing, leaving the caller to emit a literal
  // "&".
  if (k == digits) return 0;
  if (k < s.size() && s[k] == ';') ++k;
  utf8_append(out, numeric_char(cp));
  return k - i;
}

// The lookup is a binary search, so kNamedCharRefs must be sorted ascending by name.
const NamedCharRef* find_named(std::string_view name) {
  const NamedCharRef* begin = kNamedCharRefs;
  const NamedCharRef* end = kNamedCharRefs + kNamedCharRefCount;
  auto it = std::lower_bound(begin, end, name,
                             [](const NamedCharRef& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

constexpr size_t kLongestName = 32;  // "CounterClockwiseContourIntegral;"

// Decodes a named reference at s[i] == '&' the way the tokenizer does: the longest known name
// wins; in an attribute value one without ";" is left alone when "=" or a letter or digit
// follows it.
size_t named_ref(std::string_view s, size_t i, bool in_attribute, std::string& out) {
  size_t run = 0;
  while (i + 1 + run < s.size() && run < kLongestName && is_alnum(s[i + 1 + run])) ++run;
  if (run == 0) return 0;
  // Tries the longest candidate first, then ever shorter prefixes; the alphanumeric run plus ";"
  // is tried only when a ";" actually follows. For "&notit;" in text, if "notit;" is unknown and
  // "not" is a legacy name, "&not" is decoded and "it;" stays as written.
  for (size_t len = run + 1; len >= 1; --len) {
    if (i + 1 + len > s.size()) continue;
    std::string_view name = s.substr(i + 1, len);
    if (len == run + 1 && name.back() != ';') continue;
    const NamedCharRef* ref = find_named(name);
    if (!ref) continue;
    if (name.back() != ';' && in_attribute) {
      size_t next = i + 1 + len;
      // The attribute rule applies to the longest match found and returns at once rather than
      // trying a shorter name.
      if (next < s.size() && (s[next] == '=' || is_alnum(s[next]))) return 0;
    }
    out.append(ref->text);
    return 1 + len;
  }
  return 0;
}

}  // namespace

size_t decode_char_ref_at(std::string_view s, size_t at, bool in_attribute, std::string& out) {
  size_t used =
      at + 1 < s.size() && s[at + 1] == '#' ? numeric_ref(s, at, out) : named_ref(s, at, in_attribute, out);
  if (used == 0) {
    out.push_back('&');
    used = 1;
  }
  return used;
}

void decode_attr_char_refs(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, amp - i));
    // Each call consumes at least one byte, so the loop always advances.
    i = amp + decode_char_ref_at(s, amp, true, out);
  }
}

std::string decode_attr_char_refs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  decode_attr_char_refs(s, out);
  return out;
}

bool ends_in_char_ref(std::string_view s) {
  size_t amp = s.rfind('&');
  if (amp == std::string_view::npos) return false;
  for (size_t k = amp + 1; k < s.size(); ++k)
    if (!(is_alnum(s[k]) || (k == amp + 1 && s[k] == '#'))) return false;
  // True only when everything after the last "&" is alphanumeric, or "#" right after it, and the
  // run is short enough to be a name. "&#x" gives true; "&amp;" gives false because the ";"
  // completes it.
  return s.size() - amp <= kLongestName + 1;
}

}  // namespace zb::util
