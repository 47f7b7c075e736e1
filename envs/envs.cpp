/*
 * Asks getenv for presence alone, so an empty value counts.
 */
#include "envs/envs.hpp"

#include <cstdlib>

namespace envs {

bool HasEnv(const std::string& name) {
  return std::getenv(name.c_str()) != nullptr;
}

}  // namespace envs
