#pragma once

namespace service {

// The program from its arguments to its exit status: start-up, then the server.
int Main(int argc, char** argv);

// Writes the dated failure line for a failure that escaped every handler; returns the status.
int FailureStopUnhandled(const char* what);

}  // namespace service
