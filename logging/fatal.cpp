#include "logging/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "logging/consts.hpp"
#include "logging/line_writer.hpp"

namespace logging {

std::string StderrLine(std::string_view message) {
  std::string line = FormatLine({}, LogDate | LogTime, std::chrono::system_clock::now(), {}, {});
  line.pop_back();  // FormatLine's line break; the message decides whether one is needed
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Fatal(std::string_view message) {
  std::string line = StderrLine(message);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Other threads may still be logging; exit handlers and destructors must not run under them.
  std::_Exit(2);
}

}  // namespace logging
