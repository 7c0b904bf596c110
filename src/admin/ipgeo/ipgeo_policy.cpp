/*
 * Builds the address policy for IP-geolocation packages from the software-package policy, then
 * lets the test hook adjust it when one is set; every URL check builds it afresh.
 */
#include "admin/ipgeo/ipgeo_policy.h"

#include "admin/hub/ota_names.h"

namespace zb::admin::ipgeo {

std::function<void(util::AddressPolicy&)>& package_policy_for_tests() {
  static std::function<void(util::AddressPolicy&)> adjust;
  return adjust;
}

util::AddressPolicy package_policy() {
  util::AddressPolicy p = hub::ota_address_policy();
  if (const auto& adjust = package_policy_for_tests()) adjust(p);
  return p;
}

bool package_url_allowed(std::string_view url) {
  return package_policy().check_url(url).has_value();
}

}  // namespace zb::admin::ipgeo
