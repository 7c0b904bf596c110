/*
 * Sets the calling thread's name through pthread_setname_np, keeping at most its first 15 bytes.
 */
#include "util/thread_name.h"

#include <pthread.h>

#include <string>

namespace zb::util {

void name_this_thread(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace zb::util
