#pragma once
// Names the calling thread as top -H, ps -L and the debuggers show it (at most 15 bytes are
// kept), so that an operator can tell the program's threads apart.
#include <string_view>

namespace zb::util {

void name_this_thread(std::string_view name);

}  // namespace zb::util
