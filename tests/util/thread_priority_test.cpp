// A background thread gives way for the CPU: its own nice value goes up, the thread that started
// it keeps its own.
#include "util/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace zb::util {
namespace {

int nice_of_this_thread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(ThreadPriority, OnlyTheCallingThreadGivesWay) {
  const int before = nice_of_this_thread();
  int in_thread = before;
  std::thread background([&] {
    lower_this_thread_priority();
    in_thread = nice_of_this_thread();
  });
  background.join();
  EXPECT_EQ(in_thread, std::min(19, before + kBackgroundNice));
  EXPECT_EQ(nice_of_this_thread(), before);
}

}  // namespace
}  // namespace zb::util
