/*
 * Header fields are kept as name/value pairs in a vector in the order they arrived, and every
 * operation scans it linearly, comparing names with util::iequals. References from get point into
 * that vector, so a later set, add, del or combine can change or invalidate them.
 */
#include "http/headers.h"

#include <algorithm>

#include "util/strings.h"

namespace zb::http {

const std::string& Headers::get(std::string_view name) const {
  // Absent names get this shared empty string, so the reference outlives the call.
  static const std::string empty;
  for (const auto& f : fields_)
    if (util::iequals(f.first, name)) return f.second;
  return empty;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (util::iequals(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return util::iequals(f.first, name); });
}

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return util::iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // Keep the position of the first occurrence and drop the others.
  it->first = std::move(name);
  it->second = std::move(value);
  const std::string& kept = it->first;
  fields_.erase(
      std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return util::iequals(f.first, kept); }),
      fields_.end());
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return util::iequals(f.first, name); }),
                fields_.end());
}

void Headers::combine(std::string_view name) {
  // Compacts in place. out is the write index, and first is the output position of the first
  // match, which later matches are appended to. Example: [X:1, Y:2, x:3] combined on "x" gives
  // [X:"1, 3", Y:2].
  size_t first = fields_.size(), out = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (util::iequals(fields_[i].first, name)) {
      if (first == fields_.size()) {
        first = out;
      } else {
        fields_[first].second.append(", ").append(fields_[i].second);
        continue;
      }
    }
    if (out != i) fields_[out] = std::move(fields_[i]);
    ++out;
  }
  fields_.resize(out);
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    // An empty element, as in "a,,b", never equals a non-empty token.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (util::iequals(part, token)) return true;
  }
  return false;
}

}  // namespace zb::http
