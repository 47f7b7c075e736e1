// The fixed values of the logging facility: the sink kinds the factory chooses among, the log
// file's open mode and permissions, the syslog facility, the default file candidates and the
// default prefix.
#pragma once

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace logging {

// Sink kinds, recorded by GetLogger in a bitmask::MaskBit.
inline constexpr std::uint64_t LogUndefined = 1;
inline constexpr std::uint64_t LogJournald = 2;
inline constexpr std::uint64_t LogSyslog = 4;
inline constexpr std::uint64_t LogFile = 8;
inline constexpr std::uint64_t LogStdout = 16;

// Log files are only ever appended to, and created when missing.
inline constexpr int appendFlags = O_WRONLY | O_CREAT | O_APPEND;
inline constexpr mode_t logPerm = 0600;

// The syslog USER facility, already shifted into the priority's upper bits.
inline constexpr int syslogFacility = 8;

// Log file candidates, tried in this order when the caller names none.
inline constexpr std::array<std::string_view, 2> defLogPaths = {
    "/var/log/tarvex/program.log",
    "~/.local/log/tarvex/program.log",
};

// Every logger the factory creates starts with this prefix.
inline constexpr std::string_view defPrefix = "APP LOG";

// A prefix of exactly one zero byte asks the factory to keep defPrefix.
inline constexpr std::string_view prefixSentinel{"\0", 1};

// Line-format flags of the console and file loggers.
inline constexpr int LogDate = 1;
inline constexpr int LogTime = 2;
inline constexpr int LogMicroseconds = 4;
inline constexpr int LogLongFile = 8;
inline constexpr int LogUTC = 32;

}  // namespace logging
