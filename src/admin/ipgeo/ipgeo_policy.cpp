#include "admin/ipgeo/ipgeo_policy.h"

namespace zb::admin::ipgeo {

std::optional<util::AddressPolicy>& package_policy_for_tests() {
  static std::optional<util::AddressPolicy> p;
  return p;
}

util::AddressPolicy package_policy() {
  if (const auto& p = package_policy_for_tests()) return *p;
  return util::AddressPolicy{};
}

bool package_url_allowed(std::string_view url) {
  return package_policy().check_url(url).has_value();
}

}  // namespace zb::admin::ipgeo
