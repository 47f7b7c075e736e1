// Ports for tests that need one nothing listens on, or one to listen on next.
#pragma once

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick for a bound socket).
int FreePort();

}  // namespace testsupport
