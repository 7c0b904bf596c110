/*
 * Decodes and encodes UTF-8 one character at a time, and builds validation, repair, counting and
 * cutting on that. utf8_next is the single decoder that every reader here walks a string with. On
 * bad input it advances by one byte, and the callers use that to tell a real U+FFFD from an
 * invalid byte.
 */
#include "util/utf8.h"

namespace zb::util {

char32_t utf8_next(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  char32_t c;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF never start a valid sequence, so they fall to the
  // invalid branch; min then catches overlong forms such as E0 80 80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacementChar;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A missing or non-continuation byte abandons the whole sequence but consumes only the lead
    // byte, so the bytes after it are read again as possible starts.
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kReplacementChar;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacementChar;
  }
  i += need + 1;
  return c;
}

void utf8_append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {
// True when the sequence at s[i] decoded to a real character (not an invalid byte).
bool decoded_ok(std::string_view s, size_t start, size_t end, char32_t c) {
  // A genuine U+FFFD in the input decodes from three bytes, and an ASCII byte never yields U+FFFD,
  // so only a one-byte advance over a byte of 0x80 or above marks an error.
  return !(c == kReplacementChar && end - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80);
}
}  // namespace

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = utf8_next(s, i);
    if (!decoded_ok(s, start, i, c)) return false;
  }
  return true;
}

TextCheck check_text(std::string_view text, size_t max_chars) {
  if (!utf8_valid(text)) return TextCheck::Invalid;
  // The byte test reaches only ASCII controls (tab and newline included), since every byte of a
  // multi-byte sequence is 0x80 or above.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return TextCheck::Invalid;
  return utf8_count(text) > max_chars ? TextCheck::TooLong : TextCheck::Ok;
}

std::string utf8_sanitize(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = utf8_next(s, i);
    if (decoded_ok(s, start, i, c))
      out.append(s.substr(start, i - start));
    else
      utf8_append(out, kReplacementChar);
  }
  return out;
}

size_t utf8_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) utf8_next(s, i);
  return n;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(utf8_next(s, i));
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

std::string_view utf8_cut_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80) return s.substr(0, end);
  // s[end] continues a character: find where that character starts and drop it when it
  // crosses the cut.
  size_t k = end;
  while (k > 0 && end - k < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  size_t j = k;
  char32_t c = utf8_next(s, j);
  bool whole = !(c == kReplacementChar && j - k == 1);
  // Example: "aé" is 61 C3 A9. With max_bytes 2 the walk backs to index 1, where é ends at 3, past
  // the cut, so the cut moves to 1 and gives "a". A stray continuation byte decodes as invalid,
  // and the cut stays.
  if (whole && j > end) end = k;
  return s.substr(0, end);
}

std::string_view utf8_cut_chars(std::string_view s, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < s.size(); ++n) utf8_next(s, i);
  return s.substr(0, i);
}

}  // namespace zb::util
