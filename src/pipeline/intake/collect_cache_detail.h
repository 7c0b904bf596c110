#pragma once
// Internals of the /collect lookup cache exposed for tests.
#include <cstdint>

namespace zb::pipeline::detail {

// Makes collect_cache_now_ms read now_ms instead of the monotonic clock, so that a test moves the
// cache's time; nullptr puts the monotonic clock back.
void set_collect_cache_clock(int64_t (*now_ms)());

}  // namespace zb::pipeline::detail
