#include <csignal>
#include <cstdio>
#include <exception>

#include "agent/run.hpp"

int main(int argc, char** argv) {
  // A service that closes first must show up as a write error, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return agent::Main(argc, argv);
  } catch (const std::exception& e) {
    // Nothing here throws by design; a library that does still gets the agent's one line.
    std::fputs(agent::StderrRecord(e.what()).c_str(), stderr);
    return agent::kExitNotSent;
  }
}
