#include "core/startup.h"

int main(int argc, char** argv) {
  return zb::core::RunServer(argc, argv);
}
