#pragma once
// Internals of the hub client exposed for tests.
#include <string>

namespace zb::admin::hub::detail {

// Test seam: while not empty, hub calls go to this base address instead of the installation's
// hub (a loopback fake hub). Empty restores the installation's setting.
void set_hub_base_for_tests(std::string base);

}  // namespace zb::admin::hub::detail
