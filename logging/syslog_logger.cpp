/*
 * Sends each log message to the local syslog daemon through a SyslogWriter picked by level. Setup
 * fills the slots by dialling, Shutdown empties them, and SetPrefix does both in turn because a
 * writer's tag is fixed when it is dialled. Write picks from four of the eight slots and ends in
 * Fatal when the record cannot be sent.
 */
#include "logging/syslog_logger.hpp"

#include "logging/fatal.hpp"
#include "multierr/multierr.hpp"
#include "strfmt/strfmt.hpp"

namespace logging {

// Setup and Shutdown both walk this table, so a connection listed here is opened and closed alike.
const std::array<SyslogLogger::Slot, 8> SyslogLogger::slots_ = {{
    {&SyslogLogger::alert, Severity::Alert},
    {&SyslogLogger::crit, Severity::Crit},
    {&SyslogLogger::debug, Severity::Debug},
    {&SyslogLogger::emerg, Severity::Emerg},
    {&SyslogLogger::err, Severity::Err},
    {&SyslogLogger::info, Severity::Info},
    {&SyslogLogger::notice, Severity::Notice},
    {&SyslogLogger::warning, Severity::Warning},
}};

errors::Status SyslogLogger::Setup() {
  multierr::MultiError failures = multierr::NewMultiError();
  for (const Slot& slot : slots_) {
    auto conn = SyslogWriter::Dial(slot.severity, Prefix, Sockets);
    std::unique_ptr<SyslogWriter> replaced = std::move(this->*slot.conn);
    if (conn) {
      this->*slot.conn = std::move(*conn);
    } else {
      failures.AddError(conn.error());
    }
    if (replaced) (void)replaced->Close();
  }
  // Set even when some dials failed, so that a later SetPrefix redials those slots too.
  setUp_ = true;
  if (!failures.IsEmpty()) return std::unexpected(failures.AsError());
  return {};
}

errors::Status SyslogLogger::Shutdown() {
  multierr::MultiError failures = multierr::NewMultiError();
  for (const Slot& slot : slots_) {
    // Moving out empties the slot whether or not the close succeeds.
    std::unique_ptr<SyslogWriter> conn = std::move(this->*slot.conn);
    if (!conn) continue;
    if (auto st = conn->Close(); !st) failures.AddError(st.error());
  }
  setUp_ = false;
  if (!failures.IsEmpty()) return std::unexpected(failures.AsError());
  return {};
}

errors::Status SyslogLogger::SetPrefix(const std::string& prefix) {
  Prefix = prefix;
  if (!setUp_) return {};
  if (auto st = Shutdown(); !st) return st;
  return Setup();
}

void SyslogLogger::Write(Level level, std::string_view message) {
  // Levels other than Debug, Info and Err keep this warning choice.
  std::unique_ptr<SyslogWriter>* conn = &warning;
  Severity severity = Severity::Warning;
  const char* name = "USER:WARNING";
  if (level == Level::Debug) {
    conn = &debug;
    severity = Severity::Debug;
    name = "USER:DEBUG";
  } else if (level == Level::Info) {
    conn = &info;
    severity = Severity::Info;
    name = "USER:INFO";
  } else if (level == Level::Err) {
    conn = &err;
    severity = Severity::Err;
    name = "USER:ERR";
  }
  // A slot left empty by Setup gets its one new connection here.
  errors::Status sent = errors::Fail("Unix syslog delivery error");
  if (*conn) {
    sent = (*conn)->Send(message);
  } else if (auto made = SyslogWriter::Dial(severity, Prefix, Sockets)) {
    // This connection is not kept in the slot: it closes when made goes out of scope, and the next
    // such record dials again.
    sent = (*made)->Send(message);
  }
  if (!sent) {
    // The failure stop's one line names the message as the record would have shown it.
    std::string shown;
    strfmt::AppendEscaped(shown, message);
    Fatal(strfmt::Sprintf("could not write %v to syslog " + std::string(name) + " facility/level",
                          shown));
  }
}

}  // namespace logging
