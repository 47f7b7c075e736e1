#include "logging/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <source_location>

#include "logging/consts.hpp"
#include "strfmt/strfmt.hpp"

namespace logging {

namespace {

// Appends v in decimal, zero-padded to width digits.
void AppendPadded(std::string& out, long v, int width) {
  // The longest 64-bit value takes 20 characters with its sign, so 24 bytes suffice for the small
  // widths used here.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, v);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string MakeLocation(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

// The one place whose source location every line carries.
const std::string& WriteStepLocation() {
  // Initialised once, even with several threads calling, and kept until exit, so the view that
  // Location returns stays valid.
  static const std::string location = MakeLocation(std::source_location::current());
  return location;
}

// Hands the whole buffer to the kernel; a short write only continues with the rest.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The rest of the line is given up for this descriptor only; Output goes on to the next.
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string FormatLine(std::string_view prefix, int flags,
                       std::chrono::system_clock::time_point now, std::string_view location,
                       std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + 48 + location.size() + text.size());
  line += prefix;
  if (flags & (LogDate | LogTime | LogMicroseconds)) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    auto secs = std::chrono::floor<std::chrono::seconds>(micros);
    std::time_t t = static_cast<std::time_t>(secs.count());
    struct tm tm {};
    if (flags & LogUTC) {
      ::gmtime_r(&t, &tm);
    } else {
      ::localtime_r(&t, &tm);
    }
    if (flags & LogDate) {
      AppendPadded(line, tm.tm_year + 1900L, 4);
      line += '/';
      AppendPadded(line, tm.tm_mon + 1, 2);
      line += '/';
      AppendPadded(line, tm.tm_mday, 2);
      line += ' ';
    }
    if (flags & (LogTime | LogMicroseconds)) {
      AppendPadded(line, tm.tm_hour, 2);
      line += ':';
      AppendPadded(line, tm.tm_min, 2);
      line += ':';
      AppendPadded(line, tm.tm_sec, 2);
      if (flags & LogMicroseconds) {
        line += '.';
        AppendPadded(line, static_cast<long>((micros - secs).count()), 6);
      }
      line += ' ';
    }
  }
  if (flags & LogLongFile) {
    line += location;
    line += ": ";
  }
  // Outside text (names, titles, NetBox's replies) reaches messages: escaped, it can neither end
  // the record early nor start a forged one.
  strfmt::AppendEscaped(line, text);
  line += '\n';
  return line;
}

LineWriter::LineWriter(std::vector<int> fds, std::string prefix, int flags)
    : fds_(std::move(fds)),
      prefix_(std::make_shared<const std::string>(std::move(prefix))),
      flags_(flags) {}

void LineWriter::SetPrefix(std::string prefix) {
  auto next = std::make_shared<const std::string>(std::move(prefix));
  std::lock_guard lock(prefixMu_);
  // The old string leaves with next, which is destroyed after the lock is released; a reader still
  // holding it keeps it alive.
  prefix_.swap(next);
}

std::shared_ptr<const std::string> LineWriter::loadPrefix() const {
  std::lock_guard lock(prefixMu_);
  return prefix_;
}

void LineWriter::SetFlags(int flags) {
  flags_.store(flags);
}

std::string LineWriter::Prefix() const {
  return *loadPrefix();
}

int LineWriter::Flags() const {
  return flags_.load();
}

std::string_view LineWriter::Location() {
  return WriteStepLocation();
}

void LineWriter::Output(std::string_view text) {
  // Taken under the lock so that the lines of a stream are in time order.
  std::lock_guard lock(mu_);
  std::string line = FormatLine(*loadPrefix(), flags_.load(), std::chrono::system_clock::now(),
                                WriteStepLocation(), text);
  for (int fd : fds_) WriteAll(fd, line);
}

}  // namespace logging
