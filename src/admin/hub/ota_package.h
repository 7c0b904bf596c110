#pragma once
// The hub's software-package offer: the newest package of this product, checked before
// anything is downloaded.
#include <cstdint>
#include <string>

#include "util/error.h"

namespace zb::admin::hub {

struct hubOTAPackage {
  std::string URL;       // the checked package address
  std::string Filename;  // the checked file name, without any directory part
  std::string SHA256;    // 64 lower-case characters
  int64_t Size = 0;      // expected size in bytes; 0 when the hub gave none
  std::string Product;   // the hub's package_product
};

// Asks the hub's version API; an error whose text goes unchanged to the administrator.
Result<hubOTAPackage> fetchHubOTAPackage(bool debug);

}  // namespace zb::admin::hub
