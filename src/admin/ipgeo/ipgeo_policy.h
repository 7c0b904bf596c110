#pragma once
// The address policy of IP-geolocation packages: the one software packages use,
// unless a test program set its own.
#include <optional>
#include <string_view>

#include "util/address_policy.h"

namespace zb::admin::ipgeo {

util::AddressPolicy package_policy();
bool package_url_allowed(std::string_view url);

// Test programs set a policy whose special-address test lets them reach
// loopback.
std::optional<util::AddressPolicy> &package_policy_for_tests();

} // namespace zb::admin::ipgeo
