#pragma once
// Text made to fit a VARCHAR column, so that strict mode never refuses a row: invalid UTF-8
// replaced, cut to the column's size in whole characters.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace zb::pipeline {

// Sizes of the event columns that collected URL text goes into. Paths and referrers are cut to
// them (in bytes, so they fit whatever the characters) before they are read.
inline constexpr size_t kPathColumnSize = 512;
inline constexpr size_t kReferrerColumnSize = 1024;

inline std::string fit_column(std::string_view s, size_t max_chars) {
  if (!util::utf8_valid(s)) return std::string(util::utf8_cut_chars(util::utf8_sanitize(s), max_chars));
  return std::string(util::utf8_cut_chars(s, max_chars));
}

}  // namespace zb::pipeline
