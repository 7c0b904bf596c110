#pragma once
// Text made to fit a VARCHAR column, so that strict mode never refuses a row: invalid UTF-8
// replaced, cut to the column's size in whole characters.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace zb::pipeline {

inline std::string fitColumn(std::string_view s, size_t max_chars) {
  if (!util::utf8_valid(s)) return std::string(util::utf8_cut_chars(util::utf8_sanitize(s), max_chars));
  return std::string(util::utf8_cut_chars(s, max_chars));
}

}  // namespace zb::pipeline
