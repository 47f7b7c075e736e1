/*
 * Opens, replaces and closes the log file behind the line writer. Setup and Shutdown both release
 * the old file through closeWriter, and state_ tells a file never opened from one already closed.
 */
#include "logging/file_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logging/consts.hpp"

namespace logging {

FileLogger::~FileLogger() {
  (void)closeWriter();
}

errors::Status FileLogger::closeWriter() {
  lineWriter_.reset();
  if (state_ != FileState::Open) return {};
  int fd = writer_;
  writer_ = -1;
  state_ = FileState::Closed;
  // On Linux the descriptor is released even when close reports an error, so no retry.
  if (::close(fd) != 0) return std::unexpected(errors::FromErrno(errno, "close " + Path));
  return {};
}

errors::Status FileLogger::Setup() {
  Prefix = NormalizePrefix(Prefix);
  int fd = ::open(Path.c_str(), appendFlags | O_CLOEXEC, logPerm);
  if (fd < 0) {
    // The error is built before closeWriter runs, since its close call could overwrite errno.
    errors::Error err = errors::FromErrno(errno, "open " + Path);
    (void)closeWriter();
    return std::unexpected(err);
  }
  (void)closeWriter();
  // Stored after closeWriter, which resets writer_ and would otherwise close the new descriptor.
  writer_ = fd;
  state_ = FileState::Open;
  lineWriter_ = std::make_unique<LineWriter>(std::vector<int>{fd}, Prefix, LogFlags);
  return {};
}

errors::Status FileLogger::Shutdown() {
  if (state_ == FileState::NeverOpened) {
    return errors::Fail("invalid argument", std::make_error_code(std::errc::invalid_argument));
  }
  return closeWriter();
}

}  // namespace logging
