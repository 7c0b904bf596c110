#pragma once
// UTF-8 helpers. Cuts "to N bytes" never split a character: they back up to the last whole one.
#include <cstddef>
#include <string>
#include <string_view>

namespace zb::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at s[i] and advances i. Invalid or truncated sequences (including
// surrogates and overlong forms) give U+FFFD and advance by one byte.
char32_t utf8_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, char32_t c);
bool utf8_valid(std::string_view s);
std::string utf8_sanitize(std::string_view s);  // invalid bytes become U+FFFD
size_t utf8_count(std::string_view s);          // number of characters (invalid bytes count one each)
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);

// A text field of a form before it reaches the database: valid UTF-8 without control characters
// (Invalid), at most max_chars characters (TooLong).
enum class TextCheck { Ok, Invalid, TooLong };
TextCheck check_text(std::string_view text, size_t max_chars);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view utf8_cut_bytes(std::string_view s, size_t max_bytes);
// The first max_chars characters.
std::string_view utf8_cut_chars(std::string_view s, size_t max_chars);

}  // namespace zb::util
