#pragma once
// Internals of the package download exposed for tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "admin/hub/ota_package.h"
#include "util/address_policy.h"

namespace zb::admin::hub::detail {

struct OtaTestHooks {
  std::filesystem::path work_dir;                    // "" : the project root
  std::chrono::milliseconds retry_unit{2000};        // wait after failure n: n units
  std::function<void(util::AddressPolicy&)> policy;  // adjusts the download's policy
  std::function<Result<hubOTAPackage>(bool)> offer;  // replaces the hub query
  std::chrono::seconds stall_time{60};
};
void set_ota_test_hooks(OtaTestHooks hooks);

// Forgets the record and the restore flag, as a restart does (no task may be running).
void reset_ota_state_for_tests();
// Waits until no download task exists; whether that happened within limit.
bool wait_ota_task_end(std::chrono::milliseconds limit);

std::filesystem::path ota_work_dir();

}  // namespace zb::admin::hub::detail
