#pragma once
// The address policy of IP-geolocation packages: the one software packages use
// (hub::ota_address_policy), with the seams a test program may replace.
#include <functional>
#include <string_view>

#include "util/address_policy.h"

namespace zb::admin::ipgeo {

util::AddressPolicy package_policy();
bool package_url_allowed(std::string_view url);

// Test programs set this to adjust the policy's seams (for instance a special-address test that
// lets them reach loopback); empty leaves the policy as it is.
std::function<void(util::AddressPolicy&)>& package_policy_for_tests();

}  // namespace zb::admin::ipgeo
