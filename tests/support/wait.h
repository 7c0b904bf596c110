#pragma once
// Waiting in tests. A test waits for the condition it needs, never for a fixed time that assumes
// a speed. kPatience bounds a wait for something that takes moments on an idle machine; it is long
// enough for one whose every core is busy, and only decides how long a failing test takes.
#include <chrono>
#include <functional>

namespace zb::test {

inline constexpr std::chrono::seconds kPatience{60};

// Polls cond until it holds or limit has passed; whether it held.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kPatience);

}  // namespace zb::test
