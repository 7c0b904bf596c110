#pragma once
// Internals of the /collect rate rule exposed for tests.
#include <cstddef>

namespace zb::pipeline::detail {

// Replaces the process-wide rate tables by empty ones of these caps.
void reset_collect_rate_tables(size_t max_keys, size_t max_unknown_keys);
// Keys held in the table of known sites' visitors (known) or of unknown keys.
size_t collect_rate_keys(bool known);

}  // namespace zb::pipeline::detail
