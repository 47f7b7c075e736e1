// The TLS key log file ("SSLKEYLOGFILE"): NSS key log lines, one whole line per write.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace tarvex {

class KeyLog {
 public:
  // Opens write-only, created with mode 0600 when missing and truncated when present.
  static errors::Result<std::shared_ptr<KeyLog>> Open(const std::string& path);

  KeyLog(const KeyLog&) = delete;
  KeyLog& operator=(const KeyLog&) = delete;
  ~KeyLog();

  // Appends the line and a line feed; does nothing once closed. Safe from many threads.
  void WriteLine(std::string_view line);
  // Closes the file; a close error is ignored.
  void Close();
  bool IsOpen() const;

 private:
  explicit KeyLog(int fd) : fd_(fd) {}

  mutable std::mutex mu_;
  int fd_;
};

}  // namespace tarvex
