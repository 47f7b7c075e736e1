// The console logger: text lines on standard output, standard error, or both.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logging/line_writer.hpp"
#include "logging/logger.hpp"

namespace logging {

// A non-empty prefix loses its trailing blanks and gets exactly one; an empty one stays empty.
std::string NormalizePrefix(std::string_view prefix);

// The level tag that leads a console or file line's text, such as "[WARNING] ".
std::string_view LevelTag(Level level);

class StdLogger : public Logger {
 public:
  bool EnableDebug = false;
  std::string Prefix;  // kept normalised by SetPrefix and Setup
  int LogFlags = 0;
  bool EnableStdOut = false;
  bool EnableStdErr = false;

  // Never fails. With both stream flags every line goes to standard output, then to standard
  // error; with neither, lines are dropped.
  errors::Status Setup() override;
  errors::Status Shutdown() override { return {}; }
  std::string GetPrefix() const override { return Prefix; }
  errors::Status SetPrefix(const std::string& prefix) override;
  bool DebugEnabled() const override { return EnableDebug; }
  std::string TypeName() const override { return "*logging.StdLogger"; }

  // The line writer, or null before Setup (and, for a file logger, after a failed Setup or
  // Shutdown).
  LineWriter* Writer() const { return lineWriter_.get(); }

 protected:
  void Write(Level level, std::string_view message) override;

  std::unique_ptr<LineWriter> lineWriter_;
};

}  // namespace logging
