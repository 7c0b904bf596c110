#include "util/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zb::util {

void lower_this_thread_priority() {
  // On Linux the nice value belongs to each thread, which PRIO_PROCESS names by its thread id.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(19, now + kBackgroundNice));
}

}  // namespace zb::util
