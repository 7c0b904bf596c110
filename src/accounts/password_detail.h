#pragma once
// Internals of password checking exposed for tests.
#include <cstdint>

namespace zb::accounts::detail {

// How many bcrypt comparisons check_password has run in this process (dummy_password_check's
// included): what a sign-in costs, counted instead of timed.
uint64_t bcrypt_comparisons();

}  // namespace zb::accounts::detail
