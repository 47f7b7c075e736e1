#pragma once

#include <string>

namespace tarvex {

// The options that every program of the inventory package shares; each program's own options
// record embeds it first.
struct CommonArgs {
  bool Version = false;
  bool DetailVersion = false;
  bool DoDebug = false;
  std::string TlsConfig;
};

}  // namespace tarvex
