#include "core/worker_leases_store.h"

#include <unistd.h>

#include <ctime>

#include "db/convert.h"
#include "db/transaction.h"
#include "util/crypto.h"
#include "util/log.h"

namespace zb::core {

namespace {

// The first assignment sees the old holder; the second sees the holder the first one left.
constexpr std::string_view kTakeLease = R"sql(
INSERT INTO zb_worker_leases (name, holder, expires_at) VALUES (?, ?, UNIX_TIMESTAMP() + ?)
ON DUPLICATE KEY UPDATE
  holder = IF(holder = VALUES(holder) OR expires_at <= UNIX_TIMESTAMP(), VALUES(holder), holder),
  expires_at = IF(holder = VALUES(holder), VALUES(expires_at), expires_at))sql";

constexpr std::string_view kLeaseHolder = R"sql(
SELECT holder FROM zb_worker_leases WHERE name = ?)sql";

constexpr std::string_view kReleaseLease = R"sql(
UPDATE zb_worker_leases SET expires_at = 0 WHERE name = ? AND holder = ?)sql";

constexpr std::string_view kCreateLeases = R"sql(
CREATE TABLE IF NOT EXISTS `zb_worker_leases` (
  `name` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `holder` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `expires_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)sql";

constexpr int kErrNoSuchTable = 1146;

}  // namespace

const std::string& lease_holder_id() {
  static const std::string id = [] {
    auto hex = util::random_hex(12);
    if (hex) return *hex;
    // Without a random source the process id and start time still tell processes apart on
    // one host; the lease only orders work, it guards no secret.
    util::logf("[db] lease holder id: %v", hex.error().message);
    return std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  }();
  return id;
}

Result<bool> take_lease(db::Database& db, std::string_view name, std::string_view holder, int64_t seconds) {
  const db::Args args{std::string(name), std::string(holder), seconds};
  auto taken = db.UpdatePrepared(kTakeLease, args);
  if (!taken && taken.error().code == kErrNoSuchTable) {
    if (auto made = db.raw_pool().exec_text(kCreateLeases); !made)
      return fail_wrap("create zb_worker_leases", made.error());
    taken = db.UpdatePrepared(kTakeLease, args);
  }
  // Lost to a concurrent writer of the row: the holder read below says who has it (a renewal
  // that lost to a taker still holds it until it runs out).
  if (!taken && taken.error().code != db::kErrDeadlock) return fail_wrap("take lease", taken.error());
  auto now_held = db.GetOnePrepared(kLeaseHolder, {std::string(name)});
  if (!now_held) return fail_wrap("lease holder", now_held.error());
  return now_held->has_value() && db::toStr(**now_held) == holder;
}

Result<void> release_lease(db::Database& db, std::string_view name, std::string_view holder) {
  auto done = db.UpdatePrepared(kReleaseLease, {std::string(name), std::string(holder)});
  if (!done) return fail_wrap("release lease", done.error());
  return {};
}

}  // namespace zb::core
