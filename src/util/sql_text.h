#pragma once
// Query texts with named holes ({from}, {table}, {limit}) that a store fills with program text (a
// FROM fragment, a table name, a bound) before the query is prepared; every value still travels
// as a bound argument. A text given as SqlText<names...> is checked when the program is built:
// each hole must be one of the names, so a misspelt hole is a build error, not a failed query.
// Direct calls use fmt's own check instead: fmt::format(kQuery, "limit"_a = n).
#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zb::util {

// A hole's name as a template argument.
template <size_t N>
struct HoleName {
  char chars[N]{};
  consteval HoleName(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// Whether every hole of the text is {name} with a name of the list; "{{" and "}}" stand for
// braces. A positional hole ({}), a format spec, an empty or unknown name and a lone brace fail.
constexpr bool holes_among(std::string_view text, std::initializer_list<std::string_view> names) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        ++i;
        continue;
      }
      return false;
    }
    if (c != '{') continue;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      ++i;
      continue;
    }
    const size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (std::ranges::find(names, name) == names.end()) return false;
    i = close;
  }
  return true;
}

template <HoleName... Names>
class SqlText {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval SqlText(const S& text) : text_(text) {
    if (!holes_among(text_, {Names.view()...})) throw "a hole of this query text is none of its names";
  }

  // The text with each hole replaced by the value given at its name's place.
  template <class... Values>
  requires(sizeof...(Values) == sizeof...(Names)) std::string place(const Values&... values)
  const { return fmt::format(fmt::runtime(text_), fmt::arg(Names.chars, values)...); }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace zb::util
