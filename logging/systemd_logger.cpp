/*
 * Turns each message into a list of journal fields, encodes it and passes it to the JournalSender,
 * ending the process through Fatal if that fails.
 */
#include "logging/systemd_logger.hpp"

#include "logging/fatal.hpp"

namespace logging {

std::vector<JournalField> JournalFields(Level level, std::string_view message,
                                        std::string_view identifier) {
  // Syslog severities: debug 7, info 6, warning 4, err 3.
  std::string priority = level == Level::Debug     ? "7"
                         : level == Level::Info    ? "6"
                         : level == Level::Warning ? "4"
                                                   : "3";
  return {
      {"PRIORITY", priority},
      {"MESSAGE", std::string(message)},
      {"DOCUMENTATION", std::string(journalDocumentation)},
      {"SYSLOG_FACILITY", "1"},
      {"SYSLOG_IDENTIFIER", std::string(identifier)},
  };
}

// No socket is opened here; the sender creates it on the first message, which leaves Setup nothing
// to do.
SystemDLogger::SystemDLogger(std::string socketPath, std::string shmDir)
    : sender_(std::make_unique<JournalSender>(std::move(socketPath), std::move(shmDir))) {}

errors::Status SystemDLogger::SetPrefix(const std::string& prefix) {
  // Write reads Prefix for each entry, so the change applies from the next message.
  Prefix = prefix;
  return {};
}

void SystemDLogger::Write(Level level, std::string_view message) {
  std::string entry = EncodeJournalEntry(JournalFields(level, message, Prefix));
  if (!sender_->Send(entry)) Fatal("could not send to Journald");
}

}  // namespace logging
