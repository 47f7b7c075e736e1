// The systemd journal's native protocol: an entry is a list of fields sent as one datagram,
// or, when too large for a datagram, as an unlinked temporary file whose descriptor is passed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

namespace logging {

using JournalField = std::pair<std::string, std::string>;

// Each field as NAME=value and a line break; a value holding a line break instead as NAME, a
// line break, its length as a 64-bit little-endian number, the value and a line break.
std::string EncodeJournalEntry(const std::vector<JournalField>& fields);

class JournalSender {
 public:
  // socketPath: the journal's socket; shmDir: where too-large entries are staged.
  JournalSender(std::string socketPath, std::string shmDir);
  ~JournalSender();
  JournalSender(const JournalSender&) = delete;
  JournalSender& operator=(const JournalSender&) = delete;

  // Sends one encoded entry; safe to call from any thread.
  errors::Status Send(std::string_view entry);

  const std::string& SocketPath() const { return socketPath_; }

 private:
  errors::Result<int> socket();
  errors::Status sendViaFile(int fd, std::string_view entry);

  const std::string socketPath_;
  const std::string shmDir_;
  std::mutex mu_;  // guards the lazy creation of fd_ only; sends share the socket unlocked
  int fd_ = -1;
};

}  // namespace logging
