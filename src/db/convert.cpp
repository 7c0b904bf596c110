/*
 * Implements the loose row-value readers. toStr formats each variant alternative directly. toInt
 * and toInt64 share read_number, which returns numbers as they are (clamped or truncated) and
 * hands text and bytes to one of two parsers. Both parsers use read_integer, which clamps instead
 * of overflowing: strict_parse needs the whole text taken, while leading_parse skips blanks and
 * stops at the first non-digit.
 */
#include "db/convert.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

namespace zb::db {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Compares against the six blanks explicitly, so the answer does not depend on the locale or on
// whether char is signed.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Optional sign and the digits that follow, from s[i]; clamps to the 64-bit range. Sets *end to
// the first character not taken and *digits to whether any digit was read.
int64_t read_integer(std::string_view s, size_t i, size_t* end, bool* digits) {
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Accumulate toward the sign so INT64_MIN is representable.
  int64_t v = 0;
  bool clamped = false;
  size_t start = i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Once clamped, the remaining digits are still consumed so *end lands after all of them;
    // strict_parse then sees the whole text as taken and returns the limit rather than 0.
    if (clamped) continue;
    int d = s[i] - '0';
    if (!neg) {
      // Checks before multiplying, so the sum never overflows. With v = 922337203685477580: d = 7
      // gives (kMax-7)/10 = 922337203685477580, not exceeded, and v becomes exactly kMax; d = 8
      // gives 922337203685477579, exceeded, so v clamps.
      if (v > (kMax - d) / 10) {
        v = kMax;
        clamped = true;
        continue;
      }
      v = v * 10 + d;
    } else {
      // Division truncates toward zero here. With v = -922337203685477580: d = 8 gives
      // -922337203685477580, not below, so v becomes exactly kMin; d = 9 gives
      // -922337203685477579, below, so v clamps.
      if (v < (kMin + d) / 10) {
        v = kMin;
        clamped = true;
        continue;
      }
      v = v * 10 - d;
    }
  }
  *end = i;
  *digits = i > start;
  return v;
}

int64_t strict_parse(std::string_view s) {
  size_t end = 0;
  bool digits = false;
  int64_t v = read_integer(s, 0, &end, &digits);
  // No leading blanks are allowed. "+5" gives 5, while "", "-", " 5" and "5x" all give 0.
  return digits && end == s.size() ? v : 0;
}

int64_t leading_parse(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  size_t end = 0;
  bool digits = false;
  int64_t v = read_integer(s, i, &end, &digits);
  // Trailing text is ignored: "  42abc" gives 42, "abc" gives 0.
  return digits ? v : 0;
}

int64_t truncate(double d) {
  // NaN has no integer to clamp toward, so it reads as 0; infinities fall into the clamps below.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it is out of range.
  if (d >= 9223372036854775808.0) return kMax;
  // -2^63 itself converts exactly to kMin, so only values below it clamp. These guards keep the
  // cast in range, because converting an out-of-range double is undefined behaviour.
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

int64_t clamp_unsigned(uint64_t u) {
  // For example, 2^64-1 reads as INT64_MAX.
  return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
}

template <class Parse>
int64_t read_number(const Value& v, Parse parse) {
  return std::visit(
      [&](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        // DateTime, NULL and any other alternative fall to the final branch and read as 0.
        if constexpr (std::is_same_v<T, std::string>)
          return parse(x);
        else if constexpr (std::is_same_v<T, Bytes>)
          return parse(x.data);
        else if constexpr (std::is_same_v<T, int64_t>)
          return x;
        else if constexpr (std::is_same_v<T, uint64_t>)
          return clamp_unsigned(x);
        else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>)
          return truncate(x);
        else
          return 0;
      },
      v);
}

}  // namespace

std::string toStr(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, Bytes>)
          return x.data;
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
          return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          // NaN and infinities give "" rather than text such as "nan" or "inf".
          if (!std::isfinite(x)) return "";
          double t = std::trunc(static_cast<double>(x));
          // -0.7 truncates to -0.0, which compares equal to 0 but would otherwise format with a
          // sign.
          if (t == 0) return "0";  // no "-0"
          // Fixed notation with no fraction, never an exponent: 2.7 gives "2", and 1e20 gives all
          // 21 digits.
          return fmt::format("{:.0f}", t);
        } else if constexpr (std::is_same_v<T, DateTime>)
          return format_date_time(x);
        else
          return "";
      },
      v);
}

int64_t toInt(const Value& v) {
  // Strict: "12abc" and " 12" read as 0 here.
  return read_number(v, strict_parse);
}

// Leading: "12abc" and " 12" read as 12 here.
int64_t toInt64(const Value& v) {
  return read_number(v, leading_parse);
}

}  // namespace zb::db
