#pragma once
// Leases that let one process of several on one database do a job at a time: a row per job
// names its holder and the database second its lease runs out (the database's clock, so the
// clocks of the app hosts do not matter). A holder renews its lease while it works and gives it
// up when done; one that dies leaves it to run out, and another process takes it then.
// Two processes that take a free lease at once write the same row: on one server the second
// waits for the first and then finds it held; on a Galera cluster the commit of one fails
// certification, and that process does not get the lease this time.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/database.h"
#include "util/error.h"

namespace zb::core {

// The roll-up pass of the aggregation worker; schema migration runs.
inline constexpr std::string_view kRollupLease = "rollup";
inline constexpr std::string_view kSchemaLease = "schema";

// This process's holder id: random, made once.
const std::string& lease_holder_id();

// Takes (or renews) the lease `name` for `holder` for `seconds`: true when holder has it now;
// false when another holder's lease still runs, or a concurrent taker won. The table is made
// when it is missing (an installation whose migrations are pending).
Result<bool> take_lease(db::Database& db, std::string_view name, std::string_view holder, int64_t seconds);

// Gives the lease up at once (nothing when holder no longer has it).
Result<void> release_lease(db::Database& db, std::string_view name, std::string_view holder);

}  // namespace zb::core
