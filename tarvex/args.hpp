#pragma once

#include <string>
#include <vector>

#include "cli/parser.hpp"

namespace tarvex {

// The options that every program of the inventory package shares; each program's own options
// record embeds it first.
struct CommonArgs {
  bool Version = false;
  bool DetailVersion = false;
  bool DoDebug = false;
  std::string TlsConfig;
};

// The options of CommonArgs, in order, for a program's parser; each program describes its TLS
// configuration in its own words.
std::vector<cli::Option> CommonArgOptions(CommonArgs& args, std::string tlsConfigDescription);

}  // namespace tarvex
