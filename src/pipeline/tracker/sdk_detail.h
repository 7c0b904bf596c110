#pragma once
// Internals of the script delivery exposed for tests.
namespace zb::pipeline::detail {

// Forgets which sites this process has stamped as seen, so the next stamp goes to the database.
void forget_sdk_seen_stamps();

}  // namespace zb::pipeline::detail
