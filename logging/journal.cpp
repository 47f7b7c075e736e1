/*
 * Turns a list of fields into the journal's wire form and delivers it over a Unix datagram socket.
 * Send gets the descriptor from socket(), which creates it on first use and keeps it until the
 * destructor, and addresses each datagram to socketPath_. When the kernel refuses the entry for
 * its size, sendViaFile stages the same bytes under shmDir_ and passes the file's descriptor
 * through the same socket.
 */
#include "logging/journal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace logging {

namespace {

sockaddr_un JournalAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy leaves the last byte of the zeroed sun_path alone, so the path stays terminated. Send
  // rejects longer paths before they could be cut here.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string EncodeJournalEntry(const std::vector<JournalField>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += name;
    if (value.find('\n') == std::string::npos) {
      out += '=';
    } else {
      out += '\n';
      std::uint64_t size = value.size();
      // The lowest byte goes first: a size of 300 is 0x12c and gives 0x2c, 0x01 and six zero
      // bytes.
      for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    }
    out += value;
    out += '\n';
  }
  return out;
}

JournalSender::JournalSender(std::string socketPath, std::string shmDir)
    : socketPath_(std::move(socketPath)), shmDir_(std::move(shmDir)) {}

JournalSender::~JournalSender() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<int> JournalSender::socket() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // Unbound and unconnected: each entry names the journal's socket, so a restarted journal
    // is reached again without reconnecting.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errors::FromErrno(errno, "journal socket"));
    fd_ = fd;
  }
  return fd_;
}

errors::Status JournalSender::Send(std::string_view entry) {
  if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
    return errors::Fail("journal socket path too long: " + socketPath_);
  }
  auto fd = socket();
  if (!fd) return std::unexpected(fd.error());
  sockaddr_un addr = JournalAddress(socketPath_);
  iovec iov{const_cast<char*>(entry.data()), entry.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::sendmsg(*fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {};
  // Only these two errors lead to the file route; others, such as ENOENT when no socket exists at
  // the path, go straight back to the caller.
  if (errno != EMSGSIZE && errno != ENOBUFS) {
    return std::unexpected(errors::FromErrno(errno, "journal send"));
  }
  return sendViaFile(*fd, entry);
}

errors::Status JournalSender::sendViaFile(int fd, std::string_view entry) {
  std::string name = shmDir_;
  if (name.empty() || name.back() != '/') name += '/';
  name += "journal.XXXXXX";
  // mkostemp replaces the six X characters in place, so name then holds the real path for unlink.
  int file = ::mkostemp(name.data(), O_CLOEXEC);
  if (file < 0) return std::unexpected(errors::FromErrno(errno, "journal temporary file"));
  // Unlinked at once: the open descriptor is all the journal needs, and nothing is left behind.
  ::unlink(name.c_str());
  if (!WriteAll(file, entry)) {
    // errno is captured before close, which may overwrite it.
    errors::Error e = errors::FromErrno(errno, "journal temporary file");
    ::close(file);
    return std::unexpected(e);
  }

  sockaddr_un addr = JournalAddress(socketPath_);
  // The descriptor travels as ancillary data and msg_iov stays unset, so the datagram itself is
  // empty.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &file, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // Closing drops only this process's descriptor; a message already sent holds its own reference
  // to the file.
  int sendErr = errno;
  ::close(file);
  if (n < 0) return std::unexpected(errors::FromErrno(sendErr, "journal send"));
  return {};
}

}  // namespace logging
