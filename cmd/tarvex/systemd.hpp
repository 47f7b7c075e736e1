#pragma once

namespace service {

// True when the host was booted with systemd ("/run/systemd/system" is a directory, the path
// itself not followed if it is a link). Decided once, when the program starts.
extern const bool isSystemd;

}  // namespace service
