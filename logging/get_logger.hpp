// GetLogger, the factory that picks the sink the host offers first: the systemd journal, then
// syslog, then the first log file that can be opened for appending, then standard output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "logging/consts.hpp"
#include "logging/logger.hpp"

namespace logging {

// Every path the facility touches; tests point them at temporary sockets and directories.
struct Environment {
  std::string journalSocket = "/run/systemd/journal/socket";
  std::string devLog = "/dev/log";
  std::vector<std::string> syslogSockets = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  std::string shmDir = "/dev/shm/";
  std::vector<std::string> defLogPaths = {std::string(::logging::defLogPaths[0]),
                                          std::string(::logging::defLogPaths[1])};
};

struct GetLoggerResult {
  std::shared_ptr<Logger> logger;  // set up and ready, unless err says otherwise
  std::optional<errors::Error> err;
};

// prefix: applied with SetPrefix unless it is prefixSentinel. logConfigFlags: the line-format
// flags of a console or file logger. logPaths: the log file candidates; left out, the
// environment's defaults are tried, and an empty list means no file candidates at all.
GetLoggerResult GetLogger(bool enableDebug, const std::string& prefix, int logConfigFlags,
                          std::optional<std::vector<std::string>> logPaths = std::nullopt,
                          const Environment& env = Environment{});

struct TestOpenResult {
  bool success = false;
  std::optional<errors::Error> err;
};

// Opens path the way the file logger does (created empty when missing) and closes it again.
TestOpenResult testOpen(const std::string& path);

}  // namespace logging
