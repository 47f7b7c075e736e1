// The agent program from its arguments to its exit status.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// Exit statuses: 0 when the service acknowledged the document (or after a dry run, a version
// or the help text); 1 when the document was not delivered and acknowledged; 2 when nothing
// was sent because of the options, the inventory or the TLS files.
inline constexpr int kExitNotDelivered = 1;
inline constexpr int kExitNotSent = 2;

// One dated line for standard error, escaped as a log record's text: under systemd each line of
// it is a journal entry, and libvirt's messages quote domain names, which may hold line breaks.
std::string StderrRecord(std::string_view message);

int Main(int argc, char** argv);

}  // namespace agent
