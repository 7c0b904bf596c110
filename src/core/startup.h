#pragma once
// The process entry: configuration, services in their fixed order, the route table and the
// server. Returns the process exit status.
namespace zb::core {

int RunServer(int argc, char** argv);

}  // namespace zb::core
