// The failure stop: one dated line on standard error, then exit status 2. Used when a syslog
// record or journal entry cannot be delivered, and by start-up for its own failures.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// "YYYY/MM/DD HH:MM:SS message\n" in local time. The line break is added only when the
// message does not already end with one; a multi-line message is kept as it is.
std::string StderrLine(std::string_view message);

// Writes StderrLine(message) to standard error in one write and ends the process with
// status 2, without running exit handlers.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace logging
