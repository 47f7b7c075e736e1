/*
 * Puts a level tag before each message and hands the text to the LineWriter that Setup builds.
 * Later changes to the stream or LogFlags fields reach that writer only through another Setup.
 */
#include "logging/std_logger.hpp"

#include <unistd.h>

#include <vector>

namespace logging {

std::string NormalizePrefix(std::string_view prefix) {
  if (prefix.empty()) return {};
  std::size_t end = prefix.find_last_not_of(' ');
  // "app  " becomes "app ", and a prefix of blanks alone becomes one blank. Normalising twice
  // changes nothing, so Setup may repeat it.
  std::string out(end == std::string_view::npos ? std::string_view{} : prefix.substr(0, end + 1));
  out += ' ';
  return out;
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::Debug:
      return "[DEBUG] ";
    case Level::Info:
      return "[INFO] ";
    case Level::Warning:
      return "[WARNING] ";
    case Level::Err:
      return "[ERROR] ";
  }
  return "";
}

errors::Status StdLogger::Setup() {
  Prefix = NormalizePrefix(Prefix);
  std::vector<int> fds;
  if (EnableStdOut) fds.push_back(STDOUT_FILENO);
  if (EnableStdErr) fds.push_back(STDERR_FILENO);
  lineWriter_ = std::make_unique<LineWriter>(std::move(fds), Prefix, LogFlags);
  return {};
}

errors::Status StdLogger::SetPrefix(const std::string& prefix) {
  Prefix = NormalizePrefix(prefix);
  // Before Setup the prefix is only stored.
  if (lineWriter_) lineWriter_->SetPrefix(Prefix);
  return {};
}

void StdLogger::Write(Level level, std::string_view message) {
  if (!lineWriter_) return;
  std::string text(LevelTag(level));
  text += message;
  lineWriter_->Output(text);
}

}  // namespace logging
