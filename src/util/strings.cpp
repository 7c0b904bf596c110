/*
 * Text helpers: trimming of ASCII and Unicode white space, ASCII-only case folding and
 * case-insensitive compares, Go-like split, join and replace, strict number parsing, and
 * blank-padded binary comparison. The trim functions decode UTF-8 through space_len_at and
 * utf8_next, so a multi-byte space such as U+3000 is removed whole while an invalid byte stops the
 * trim. The views the _view functions return point into the caller's text.
 */
#include "util/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/utf8.h"

namespace zb::util {

namespace {

// Unicode white space as Go's unicode.IsSpace sees it.
bool is_unicode_space(char32_t c) {
  // These are decoded code points, so 0x85 and 0xA0 stand for their two-byte UTF-8 forms, never
  // for raw bytes.
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character starting at s[i], or 0.
size_t space_len_at(std::string_view s, size_t i) {
  // i must be below s.size(); the callers check this.
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return is_ascii_space(static_cast<char>(b)) ? 1 : 0;
  size_t j = i;
  char32_t c = utf8_next(s, j);
  // An invalid byte decodes to a one-byte replacement char and does not count as space.
  if (c == kReplacementChar && j - i == 1) return 0;
  return is_unicode_space(c) ? j - i : 0;
}

}  // namespace

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(char c) {
  return is_digit(c) || is_alpha(c);
}

std::string_view trim_left_view(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = space_len_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_right_view(std::string_view s) {
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s.back());
    if (b < 0x80) {
      if (!is_ascii_space(static_cast<char>(b))) break;
      s.remove_suffix(1);
      continue;
    }
    // Find the start of the last multi-byte character.
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes to find a lead byte. The check below then
    // requires the decoded space to end exactly at the text's end, so a stray continuation byte
    // stops the trim. For "a" followed by E3 80 80 (U+3000), start moves back to E3, n is 3, and
    // the three bytes are removed.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    size_t n = space_len_at(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim_view(std::string_view s) {
  return trim_right_view(trim_left_view(s));
}
std::string trim(std::string_view s) {
  return std::string(trim_view(s));
}

// chars is a set of single bytes, so a multi-byte character in it matches by its separate bytes.
std::string trim_right_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

std::string trim_left_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return std::string(s);
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

// Only ASCII letters are folded; every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Tries every start position; an empty needle always matches.
bool icontains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (iequals(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

// An empty sep splits the text into UTF-8 characters, and an empty s then gives no parts.
// Otherwise there is always at least one part, and a separator at either end gives an empty part:
// split(",a,", ",") gives "", "a", "".
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      utf8_next(s, j);
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Matches do not overlap and the inserted text is not searched again: replace_all("aaa", "aa",
// "b") gives "ba".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// from_chars takes a leading '-' but not '+', so one '+' is removed here, and "+-5" or "++5" is
// refused. Overflow and trailing bytes both give nothing.
std::optional<int64_t> parse_int64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_uint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  // A second sign after the optional '+' is refused because the next byte must be a digit.
  if (s.empty() || !is_digit(s.front())) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out-of-range values and trailing bytes give nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only blanks (0x20) are removed; tabs and other white space stay.
std::string_view bin_key(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Compares the common prefix bytewise, which for UTF-8 is code-point order. If the prefix is
// equal, the longer text's first byte that is not a blank decides: below ' ' it sorts before,
// above it sorts after. So bin_less("ab", "ab c") is true, while "ab" and "ab  " are equal both
// ways.
bool bin_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (const int c = a.substr(0, n).compare(b.substr(0, n)); c != 0) return c < 0;
  const bool a_longer = a.size() > n;
  for (const unsigned char c : a_longer ? a.substr(n) : b.substr(n)) {
    if (c != ' ') return a_longer ? c < ' ' : c > ' ';
  }
  return false;
}

}  // namespace zb::util
