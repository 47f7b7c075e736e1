#pragma once

namespace service {

// Header bits of console and file log lines: 1 date, 2 time, 4 microseconds, 8 source
// location, 32 UTC.
inline constexpr int kLogFlagsDebug = 47;
inline constexpr int kLogFlagsNormal = 39;

inline constexpr const char* kLogPrefix = "TARVEX";

}  // namespace service
