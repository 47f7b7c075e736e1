/*
 * Formats messages as syslog records and delivers them over a Unix socket. Dial finds a socket
 * that accepts and builds the writer around its descriptor; Send formats the record, then writes
 * it under the lock, reconnecting once if that fails. A descriptor of -1 means no connection,
 * which Close leaves behind and the next Send repairs by connecting.
 */
#include "logging/syslog_writer.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "logging/consts.hpp"
#include "strfmt/strfmt.hpp"

namespace logging {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

errors::Error DeliveryError() {
  return errors::Error("Unix syslog delivery error");
}

// A connected socket of the given type, or -1.
int ConnectUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  // The path needs a zero byte after it: with the 108-byte field of Linux, 107 characters fit and
  // 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectAny(const std::vector<std::string>& sockets) {
  // The type is the outer loop, so with three paths a stream connection to the first one is the
  // fourth attempt.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : sockets) {
      if (int fd = ConnectUnix(type, path); fd >= 0) return fd;
    }
  }
  return -1;
}

// A whole record, on a datagram socket in one send; a stream socket may take it in parts.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string FormatSyslogRecord(int priority, const struct tm& local, std::string_view tag, long pid,
                               std::string_view text) {
  char head[64];
  int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  // Priority 12 on 5 January at 09:03:07 gives "<12>Jan  5 09:03:07 ", which is 20 characters.
  int n = std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", priority, kMonths[month],
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string record(head, static_cast<std::size_t>(n));
  record += tag;
  record += '[';
  record += std::to_string(pid);
  record += "]: ";
  strfmt::AppendEscaped(record, text);
  record += '\n';
  return record;
}

errors::Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(Severity severity,
                                                                 const std::string& tag,
                                                                 std::vector<std::string> sockets) {
  int fd = ConnectAny(sockets);
  if (fd < 0) return std::unexpected(DeliveryError());
  std::string name = tag.empty() ? std::string(program_invocation_name) : tag;
  int priority = syslogFacility | static_cast<int>(severity);
  return std::unique_ptr<SyslogWriter>(
      new SyslogWriter(priority, std::move(name), std::move(sockets), fd));
}

SyslogWriter::SyslogWriter(int priority, std::string tag, std::vector<std::string> sockets, int fd)
    : priority_(priority), tag_(std::move(tag)), sockets_(std::move(sockets)), fd_(fd) {}

SyslogWriter::~SyslogWriter() {
  (void)Close();
}

errors::Status SyslogWriter::Send(std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm local {};
  ::localtime_r(&now, &local);
  // Built once and before the lock, so a resend carries the same timestamp and other senders do
  // not wait for the formatting.
  std::string record = FormatSyslogRecord(priority_, local, tag_, ::getpid(), text);

  std::lock_guard lock(mu_);
  if (fd_ >= 0 && SendAll(fd_, record)) return {};
  if (fd_ >= 0) ::close(fd_);
  // Overwrites the closed descriptor with a new one or -1, so the stale number is not used again.
  fd_ = ConnectAny(sockets_);
  if (fd_ < 0) return std::unexpected(DeliveryError());
  if (!SendAll(fd_, record)) return std::unexpected(errors::FromErrno(errno, "syslog write"));
  return {};
}

errors::Status SyslogWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so a second Close, or the destructor after one, finds nothing to do
  // even if this close fails.
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(errors::FromErrno(errno, "close syslog connection"));
  return {};
}

}  // namespace logging
