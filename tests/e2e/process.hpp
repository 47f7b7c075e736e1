// Runs a program to its end and collects what it printed: the end-to-end tests' one tool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct Command {
  std::vector<std::string> argv;
  // The environment of the child: the parent's minus every TARVEX_*/QD_* variable, plus these.
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  int timeoutSeconds = 30;
};

Outcome Run(const Command& cmd);

// True when the tests may use private mount namespaces (root with a working unshare).
bool CanIsolate();

}  // namespace e2e
