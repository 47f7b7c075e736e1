// The line writer behind the console and file loggers: prefix, a header chosen by the
// line-format flags, the text and a line break, written whole so that lines from different
// threads never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// Builds one line: prefix, the header parts that flags select (date, time, source location),
// the text and a line break. The text is escaped (strfmt::AppendEscaped), so its own line breaks
// and control characters show as \n, \t, \xHH... and the line is always exactly one.
std::string FormatLine(std::string_view prefix, int flags,
                       std::chrono::system_clock::time_point now, std::string_view location,
                       std::string_view text);

class LineWriter {
 public:
  // Every line goes to each of fds in order. The writer does not own them.
  LineWriter(std::vector<int> fds, std::string prefix, int flags);

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Safe to call while other threads write; applies from the next line on.
  void SetPrefix(std::string prefix);
  void SetFlags(int flags);
  std::string Prefix() const;
  int Flags() const;

  // Formats one line and writes it to every stream. Write failures are ignored.
  void Output(std::string_view text);

  // "file:line" of Output's write step, the source location that flag bit 8 prints.
  static std::string_view Location();

 private:
  std::shared_ptr<const std::string> loadPrefix() const;

  const std::vector<int> fds_;
  // The prefix is swapped as a whole under its own short lock rather than through
  // std::atomic<std::shared_ptr>, whose libstdc++ 12 lock bit ThreadSanitizer cannot see.
  mutable std::mutex prefixMu_;
  std::shared_ptr<const std::string> prefix_;
  std::atomic<int> flags_;
  std::mutex mu_;  // held over formatting and writing one line
};

}  // namespace logging
