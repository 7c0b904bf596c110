/*
 * Converts a db::Value to int64, double or string by visiting its variant alternative, so each
 * stored kind has one fixed reading. Text or bytes that fail to parse, and kinds with no branch,
 * read as 0 instead of failing. toStr returns text and bytes as they are and prints every other
 * non-null kind through toInt64.
 */
#include "pipeline/rollup/agg_values.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "util/strings.h"

namespace zb::pipeline {

namespace {

// Casting a double outside int64's range is undefined, so NaN and infinities give 0 and values
// past the bounds saturate. For example, 1e19 gives INT64_MAX and -3.7 gives -3.
int64_t truncated(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t toInt64(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Unsigned values above INT64_MAX saturate instead of wrapping to a negative number.
          return x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                     ? std::numeric_limits<int64_t>::max()
                     : static_cast<int64_t>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return truncated(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text that parse_int64 does not accept reads as 0 rather than as an error.
          return util::parse_int64(x).value_or(0);
        } else if constexpr (std::is_same_v<T, db::Bytes>) {
          return util::parse_int64(x.data).value_or(0);
        } else {
          return 0;
        }
      },
      static_cast<const db::ValueVariant&>(v));
}

double toFloat(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                      std::is_floating_point_v<T>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return util::parse_double(x).value_or(0);
        } else if constexpr (std::is_same_v<T, db::Bytes>) {
          return util::parse_double(x.data).value_or(0);
        } else {
          return 0;
        }
      },
      static_cast<const db::ValueVariant&>(v));
}

std::string toStr(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<db::Bytes>(&v)) return b->data;
  if (db::is_null(v)) return "";
  // Floats go through toInt64 here, so 3.9 prints as "3".
  return std::to_string(toInt64(v));
}

}  // namespace zb::pipeline
