#pragma once
// The project root: the directory of the configuration file, set once at start-up.
#include <string>

#include "util/error.h"

namespace zb::core {

Result<std::string> resolveProjectRoot(const std::string& config_path);
void SetProjectRoot(const std::string& root);
std::string ProjectRoot();  // "" before it is set
// root/rel when the root is set, else rel (relative to the working directory).
std::string under_project_root(const std::string& rel);

}  // namespace zb::core
