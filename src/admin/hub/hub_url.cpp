/*
 * Builds hub API addresses. The base comes from the test seam when it is set; otherwise it is the
 * configured hub address, or the brand address, with trailing slashes removed. The trimmed path
 * and the non-blank query pairs are then appended.
 */
#include "admin/hub/hub_url.h"

#include <mutex>

#include "admin/hub/hub_detail.h"
#include "core/brand.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::admin::hub {

namespace {

struct BaseSeam {
  std::mutex mu;
  std::string base;
};

BaseSeam& base_seam() {
  static BaseSeam s;
  return s;
}

std::string hub_base() {
  {
    auto& s = base_seam();
    std::lock_guard lock(s.mu);
    // Only the seam is read under its mutex; the configured addresses are read after the lock is
    // released.
    if (!s.base.empty()) return s.base;
  }
  std::string base = util::trim_right_chars(core::officialHubBaseURL(), "/");
  if (base.empty()) base = util::trim_right_chars(core::GetBrandURL(), "/");
  return base;
}

}  // namespace

std::string officialHubAPIURL(std::string_view path, const std::map<std::string, std::string>& query) {
  std::string url = hub_base();
  url += '/';
  url += util::trim_left_chars(util::trim_view(path), "/");
  std::string q;
  for (const auto& [key, value] : query) {  // std::map: keys in byte order
    // For example, {"a": " ", "b": "x y"} gives "?b=x+y", and a query with no kept pair adds no
    // "?" at all.
    if (util::trim_view(key).empty() || util::trim_view(value).empty()) continue;
    if (!q.empty()) q += '&';
    q += util::query_escape(key);
    q += '=';
    q += util::query_escape(value);
  }
  if (!q.empty()) url += '?' + q;
  return url;
}

std::map<std::string, std::string> hub_version_query() {
  return {{"current", core::get_build_version()},
          {"product", util::to_lower(util::trim(core::GetProductCode()))},
          {"release", core::get_build_date()}};
}

namespace detail {

void set_hub_base_for_tests(std::string base) {
  auto& s = base_seam();
  std::lock_guard lock(s.mu);
  s.base = util::trim_right_chars(base, "/");
}

}  // namespace detail

}  // namespace zb::admin::hub
