#pragma once
// The orderly stop of the process: SIGTERM and SIGINT are caught (the handler only writes one
// byte to a pipe) and a thread of their own calls on_stop for the first of them and on_again for
// every later one. Default dispositions come back when the object goes. Children started with
// exec get the default dispositions and an unchanged signal mask.
#include <functional>
#include <thread>

namespace zb::core {

class StopSignal {
 public:
  StopSignal(std::function<void(int signal)> on_stop, std::function<void(int signal)> on_again);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

 private:
  void loop();

  std::function<void(int)> on_stop_;
  std::function<void(int)> on_again_;
  std::thread thread_;
};

}  // namespace zb::core
