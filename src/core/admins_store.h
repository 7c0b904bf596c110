#pragma once
// The statements on zb_admins, the legacy administrators table: written by the install finish,
// read only by the install checks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace zb::core {

Result<std::optional<db::Value>> count_legacy_administrators(db::Database& d);
Result<std::vector<std::string>> legacy_administrator_names(db::Database& d);
Result<void> delete_legacy_administrator(db::Database& d, const std::string& username);
Result<void> insert_legacy_administrator(db::Database& d, const std::string& username,
                                         const std::string& password_hash, int64_t now);

}  // namespace zb::core
