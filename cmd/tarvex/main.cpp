#include <csignal>
#include <exception>

#include "cmd/tarvex/startup.hpp"

int main(int argc, char** argv) {
  // A peer that goes away must show up as a write error, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return service::Main(argc, argv);
  } catch (const std::exception& e) {
    return service::FailureStopUnhandled(e.what());
  } catch (...) {
    return service::FailureStopUnhandled("unexpected failure");
  }
}
