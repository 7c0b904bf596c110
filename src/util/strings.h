#pragma once
// Small text helpers shared by every folder. "Trim" removes ASCII and Unicode white space at
// both ends, as people expect from form input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb::util {

std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
std::string_view trim_left_view(std::string_view s);
std::string_view trim_right_view(std::string_view s);
std::string trim_right_chars(std::string_view s, std::string_view chars);
std::string trim_left_chars(std::string_view s, std::string_view chars);

std::string to_lower(std::string_view s);  // ASCII letters only
std::string to_upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool icontains(std::string_view haystack, std::string_view needle);
bool istarts_with(std::string_view s, std::string_view prefix);
bool iends_with(std::string_view s, std::string_view suffix);

// Texts as a binary collation that pads with blanks (the database's utf8mb4_bin) compares them:
// two texts are one when they differ only in trailing blanks (bin_key: the text without them),
// and they are ordered by code point, the shorter compared as if padded with blanks.
std::string_view bin_key(std::string_view text);
bool bin_less(std::string_view a, std::string_view b);

std::vector<std::string> split(std::string_view s, std::string_view sep);  // like Go strings.Split
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

bool is_ascii_space(char c);
bool is_digit(char c);
bool is_alpha(char c);
bool is_alnum(char c);

// Strict decimal parse of the whole text (optional sign); nothing on failure or overflow.
std::optional<int64_t> parse_int64(std::string_view s);
std::optional<uint64_t> parse_uint64(std::string_view s);
std::optional<double> parse_double(std::string_view s);

}  // namespace zb::util
