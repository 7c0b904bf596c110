#pragma once
// Background work that runs beside the request path (the roll-up's passes) gives way to it for
// the CPU: the calling thread's nice value is raised by kBackgroundNice (to at most 19). Only the
// calling thread changes, not the rest of the process. A failure is ignored: the thread then
// runs as before.
namespace zb::util {

inline constexpr int kBackgroundNice = 10;

void lower_this_thread_priority();

}  // namespace zb::util
