#pragma once
// The roll-ups go on past a failure (what was stored stays until a later pass succeeds), but
// every failure leaves a line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/error.h"
#include "util/log.h"

namespace zb::pipeline {

// Failures logged on this thread so far: a site's roll-up that added none succeeded whole.
inline thread_local size_t t_rollup_failures = 0;

inline void log_rollup_failure(std::string_view step, int64_t site_id, const Error& e) {
  ++t_rollup_failures;
  util::logf("[agg] %s site=%d: %v", step, site_id, e.message);
}

// Logs the failure of a write whose result is otherwise not needed.
inline void log_if_failed(std::string_view step, int64_t site_id, const Result<void>& done) {
  if (!done) log_rollup_failure(step, site_id, done.error());
}

}  // namespace zb::pipeline
