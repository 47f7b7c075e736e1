// A client of the local syslog daemon: one connection with a fixed priority and tag that sends
// each message as one record and makes the connection anew once when a send fails.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace logging {

// Syslog severities, the lower three bits of a priority.
enum class Severity { Emerg = 0, Alert, Crit, Err, Warning, Notice, Info, Debug };

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: text" and a line break; the day of the month is right-aligned
// in two characters. The text is escaped as a console line's (strfmt::AppendEscaped): one record,
// one line, whatever it holds.
std::string FormatSyslogRecord(int priority, const struct tm& local, std::string_view tag, long pid,
                               std::string_view text);

class SyslogWriter {
 public:
  // Connects to the first of sockets that accepts, trying datagram connections to all of them
  // before stream connections. An empty tag stands for the program's invocation name.
  static errors::Result<std::unique_ptr<SyslogWriter>> Dial(Severity severity,
                                                            const std::string& tag,
                                                            std::vector<std::string> sockets);

  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends text as one record; when that fails, connects anew once and sends it again.
  errors::Status Send(std::string_view text);
  errors::Status Close();

 private:
  SyslogWriter(int priority, std::string tag, std::vector<std::string> sockets, int fd);

  const int priority_;
  const std::string tag_;
  const std::vector<std::string> sockets_;
  std::mutex mu_;  // held over a send and its reconnect
  int fd_;
};

}  // namespace logging
