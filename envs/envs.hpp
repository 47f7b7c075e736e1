#pragma once

#include <string>

namespace envs {

// True when the environment has a variable of that name, also when its value is empty.
bool HasEnv(const std::string& name);

}  // namespace envs
