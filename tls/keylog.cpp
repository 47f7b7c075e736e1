/*
 * Writes lines to a file whose descriptor is guarded by a mutex; -1 marks it closed, which turns
 * later writes into no-ops.
 */
#include "tls/keylog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex {

errors::Result<std::shared_ptr<KeyLog>> KeyLog::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errors::FromErrno(errno, "open " + path));
  return std::shared_ptr<KeyLog>(new KeyLog(fd));
}

KeyLog::~KeyLog() {
  Close();
}

void KeyLog::WriteLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::lock_guard lock(mu_);
  std::size_t done = 0;
  // A write may take only part of the line; holding the lock across the loop keeps other threads'
  // lines out of the gap.
  while (fd_ >= 0 && done < out.size()) {
    ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a key log is a debugging aid: a failed write must not fail a handshake
    done += static_cast<std::size_t>(n);
  }
}

void KeyLog::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor follow an explicit Close without closing the descriptor twice.
  fd_ = -1;
}

bool KeyLog::IsOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

}  // namespace tarvex
