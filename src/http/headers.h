#pragma once
// HTTP header fields: a multimap with case-insensitive names that keeps insertion order.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zb::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  const std::string& get(std::string_view name) const;  // first value or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every value of the name
  void add(std::string name, std::string value);
  void del(std::string_view name);
  // Joins every value of a list-valued field into its first occurrence (", " between them).
  void combine(std::string_view name);
  void clear() { fields_.clear(); }

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Whether a comma-separated header value holds the token (ASCII case-insensitive), as in
// "Connection: keep-alive, Upgrade".
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace zb::http
