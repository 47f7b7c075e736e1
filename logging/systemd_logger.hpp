// The journal logger: each message becomes one systemd journal entry with the level as its
// priority and the prefix as its syslog identifier.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/journal.hpp"
#include "logging/logger.hpp"

namespace logging {

// The DOCUMENTATION field of every entry.
inline constexpr std::string_view journalDocumentation =
    "https://www.freedesktop.org/software/systemd/man/systemd.journal-fields.html";

// The fields of one entry, in the order they are sent.
std::vector<JournalField> JournalFields(Level level, std::string_view message,
                                        std::string_view identifier);

class SystemDLogger : public Logger {
 public:
  bool EnableDebug = false;
  std::string Prefix;  // the syslog identifier, kept unchanged

  explicit SystemDLogger(std::string socketPath = "/run/systemd/journal/socket",
                         std::string shmDir = "/dev/shm/");

  errors::Status Setup() override { return {}; }
  errors::Status Shutdown() override { return {}; }
  std::string GetPrefix() const override { return Prefix; }
  errors::Status SetPrefix(const std::string& prefix) override;
  bool DebugEnabled() const override { return EnableDebug; }
  std::string TypeName() const override { return "*logging.SystemDLogger"; }

 protected:
  // An entry that cannot be sent ends the process.
  void Write(Level level, std::string_view message) override;

 private:
  std::unique_ptr<JournalSender> sender_;
};

}  // namespace logging
