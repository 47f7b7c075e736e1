// The file logger: the console logger's lines, appended to a log file.
#pragma once

#include <string>

#include "logging/std_logger.hpp"

namespace logging {

class FileLogger : public StdLogger {
 public:
  FileLogger() = default;
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  std::string Path;

  // Opens Path for appending (created with logPerm when missing). On a second call the new
  // file replaces the old one, which is closed. An open error leaves no line writer.
  errors::Status Setup() override;
  // Closes the file. Closing twice is no error; a file that was never opened is EINVAL.
  errors::Status Shutdown() override;
  std::string TypeName() const override { return "*logging.FileLogger"; }

 private:
  enum class FileState { NeverOpened, Open, Closed };

  // Closes writer_ and forgets it; the line writer goes first so nothing writes to a stale fd.
  errors::Status closeWriter();

  int writer_ = -1;
  FileState state_ = FileState::NeverOpened;
};

}  // namespace logging
