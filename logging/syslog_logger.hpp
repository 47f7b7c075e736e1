// The syslog logger: bare messages to the local syslog daemon, one connection per severity.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "logging/syslog_writer.hpp"

namespace logging {

class SyslogLogger : public Logger {
 public:
  bool EnableDebug = false;
  std::string Prefix;  // the syslog tag, kept unchanged
  // One connection per severity; a slot whose connection failed to open stays empty.
  std::unique_ptr<SyslogWriter> alert, crit, debug, emerg, err, info, notice, warning;
  // The daemon's sockets, tried in order.
  std::vector<std::string> Sockets = {"/dev/log", "/var/run/syslog", "/var/run/log"};

  SyslogLogger() = default;
  SyslogLogger(const SyslogLogger&) = delete;
  SyslogLogger& operator=(const SyslogLogger&) = delete;

  // Opens the eight connections; the ones that fail are reported together, one per line.
  errors::Status Setup() override;
  // Closes every open connection; close errors are reported together.
  errors::Status Shutdown() override;
  std::string GetPrefix() const override { return Prefix; }
  // On a set-up logger the connections are made anew so that all carry the new tag.
  errors::Status SetPrefix(const std::string& prefix) override;
  bool DebugEnabled() const override { return EnableDebug; }
  std::string TypeName() const override { return "*logging.SyslogLogger"; }

 protected:
  // A record that cannot be sent even after a new connection ends the process.
  void Write(Level level, std::string_view message) override;

 private:
  struct Slot {
    std::unique_ptr<SyslogWriter> SyslogLogger::*conn;
    Severity severity;
  };
  // The connections in the order they are opened and closed.
  static const std::array<Slot, 8> slots_;

  bool setUp_ = false;
};

}  // namespace logging
