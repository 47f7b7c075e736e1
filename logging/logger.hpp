// The logging interface every part of the service writes through, and the factory that picks
// the sink the host offers first: the systemd journal, syslog, a log file or the console.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "strfmt/strfmt.hpp"

namespace logging {

enum class Level { Debug, Info, Warning, Err };

class Logger {
 public:
  virtual ~Logger() = default;

  virtual errors::Status Setup() = 0;
  virtual errors::Status Shutdown() = 0;
  virtual std::string GetPrefix() const = 0;
  virtual errors::Status SetPrefix(const std::string& prefix) = 0;
  virtual bool DebugEnabled() const = 0;
  // The logger's type name as %T prints it, such as "*logging.StdLogger".
  virtual std::string TypeName() const = 0;

  // With values, s is a format (see strfmt); without, s is the message and "%" is literal.
  // None of the three fails: console and file write errors are ignored, and a journal or
  // syslog message that cannot be delivered ends the process (see the sinks).
  template <class... A>
  void Debug(std::string_view s, const A&... values) {
    if (DebugEnabled()) Write(Level::Debug, strfmt::Sprintf(s, values...));
  }
  // Info is for what an operator asked to be told (a dry run's changes, a NetBox check's
  // result); the service's own course is Debug.
  template <class... A>
  void Info(std::string_view s, const A&... values) {
    Write(Level::Info, strfmt::Sprintf(s, values...));
  }
  template <class... A>
  void Warning(std::string_view s, const A&... values) {
    Write(Level::Warning, strfmt::Sprintf(s, values...));
  }
  template <class... A>
  void Err(std::string_view s, const A&... values) {
    Write(Level::Err, strfmt::Sprintf(s, values...));
  }

 protected:
  virtual void Write(Level level, std::string_view message) = 0;
};

}  // namespace logging

template <std::derived_from<logging::Logger> L>
struct strfmt::Formatter<L> {
  static constexpr strfmt::Kind kind = strfmt::Kind::Other;
  static void Plain(std::string& out, const L& l) { out += "&{" + l.TypeName() + "}"; }
  static void Debug(std::string& out, const L& l) { Plain(out, l); }
  static std::string TypeName(const L& l) { return l.TypeName(); }
};
