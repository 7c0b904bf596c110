#pragma once
// printf-style formatting for catalogue texts and log lines. It never reads past its arguments:
// a verb without an argument prints "%!v(MISSING)", left-over arguments "%!(EXTRA type=value, ...)".
// Verbs: %v %s %d %q %f %x %X %t %%, flags "-", "0", "+", " ", widths and precisions ("%5d",
// "%-8s", "%.1f"). Outside text is never handed to the C library's printf.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zb::util {

struct FmtNil {};
using FmtArg = std::variant<FmtNil, bool, int64_t, uint64_t, double, std::string>;

std::string format_args(std::string_view format, std::span<const FmtArg> args);

template <class T>
FmtArg to_fmt_arg(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, FmtArg>)
    return v;
  else if constexpr (std::is_same_v<D, bool>)
    return FmtArg(v);
  else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>)
    return FmtArg(static_cast<int64_t>(v));
  else if constexpr (std::is_integral_v<D>)
    return FmtArg(static_cast<uint64_t>(v));
  else if constexpr (std::is_floating_point_v<D>)
    return FmtArg(static_cast<double>(v));
  else if constexpr (std::is_same_v<D, FmtNil> || std::is_same_v<D, std::nullptr_t>)
    return FmtArg(FmtNil{});
  else
    return FmtArg(std::string(std::string_view(v)));
}

template <class... A>
std::string sprintf(std::string_view format, A&&... a) {
  const FmtArg args[] = {FmtArg(FmtNil{}), to_fmt_arg(std::forward<A>(a))...};
  return format_args(format, std::span<const FmtArg>(args + 1, sizeof...(A)));
}

// The %v text of one value.
std::string fmt_value(const FmtArg& v);
// Shortest float text for %v: exponent form below 1e-4 and from 1e6 ("1e+06", "1.5", "3").
std::string format_float_g(double d);

}  // namespace zb::util
