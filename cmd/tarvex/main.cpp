#include <sys/resource.h>

#include <csignal>
#include <exception>

#include "cmd/tarvex/startup.hpp"

int main(int argc, char** argv) {
  // A peer that goes away must show up as a write error, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Every agent connection is a descriptor: allow as many as the hard limit does.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    return service::Main(argc, argv);
  } catch (const std::exception& e) {
    return service::FailureStopUnhandled(e.what());
  } catch (...) {
    return service::FailureStopUnhandled("unexpected failure");
  }
}
