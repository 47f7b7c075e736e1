// A Logger that keeps its lines in memory, for tests that check what the service logged.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace testsupport {

// Appends each message handed to Write, with its level, to a list under a mutex, so that threads
// can log while a test reads. Readers work on a copy: Lines copies the list under the lock, and
// Dump, Count and CountLevel go through that copy with the lock released. Setup, Shutdown and
// SetPrefix report success and change nothing.
class MemoryLogger : public logging::Logger {
 public:
  struct Line {
    logging::Level level;
    std::string text;
  };

  explicit MemoryLogger(bool debug = true) : debug_(debug) {}

  errors::Status Setup() override { return {}; }
  errors::Status Shutdown() override { return {}; }
  std::string GetPrefix() const override { return ""; }
  errors::Status SetPrefix(const std::string&) override { return {}; }
  // The flag is only reported here; Write stores a debug line whatever its value.
  bool DebugEnabled() const override { return debug_; }
  std::string TypeName() const override { return "*testsupport.MemoryLogger"; }

  // Takes mu_, which is not recursive, so no method may call this while it holds the lock.
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line as "LEVEL text", joined by newlines, for readable failure output.
  std::string Dump() const {
    std::string out;
    for (const auto& l : Lines()) out += std::string(Tag(l.level)) + " " + l.text + "\n";
    return out;
  }
  // How many lines of this level contain the text.
  std::size_t Count(logging::Level level, const std::string& needle) const {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const Line& l) {
      return l.level == level && l.text.find(needle) != std::string::npos;
    });
  }
  bool Has(logging::Level level, const std::string& needle) const {
    return Count(level, needle) > 0;
  }
  std::size_t CountLevel(logging::Level level) const {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const Line& l) { return l.level == level; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  static const char* Tag(logging::Level level) {
    switch (level) {
      case logging::Level::Debug:
        return "DEBUG";
      case logging::Level::Info:
        return "INFO";
      case logging::Level::Warning:
        return "WARNING";
      case logging::Level::Err:
        return "ERROR";
    }
    // Reached only when level holds a value that is none of the enumerators above.
    return "?";
  }

 protected:
  void Write(logging::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    // The text is copied, since a view does not keep it alive after the call.
    lines_.push_back({level, std::string(message)});
  }

 private:
  bool debug_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace testsupport
