/*
 * Reads this process's resident memory, open descriptor count and start time from /proc and
 * registers them as three callback gauges. Each reader returns a value or an error; OrNothing
 * turns the error into an empty optional, for which Render leaves the gauge out instead of failing
 * the scrape. Nothing is cached, so each render reads /proc again.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace metrics {

namespace {

// A whole file of /proc (which reports no size, so it is read until its end).
errors::Result<std::string> ReadProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno(errno, path));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errors::FromErrno(err, path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The unsigned number at the start of `s` (after blanks), consumed.
bool TakeNumber(std::string_view& s, std::uint64_t& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // from_chars does not skip blanks itself, hence the loop above. It also fails on a number too
  // large for 64 bits.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc{}) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

std::optional<double> OrNothing(const errors::Result<double>& r) {
  return r ? std::optional<double>(*r) : std::nullopt;
}

}  // namespace

errors::Result<std::uint64_t> ParseStatStartTicks(std::string_view stat) {
  // pid (comm) state ppid ...: the name ends at the last ')', after which the fields are
  // plain; the start time is field 22, the 20th after the name.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return errors::Fail("stat: no command name");
  std::string_view rest = stat.substr(close + 1);
  // Nineteen turns step over fields 3 to 21. Each leaves the blank after its field in place, for
  // the next turn or for TakeNumber to skip, so rest ends up just before field 22.
  for (int field = 3; field < 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return errors::Fail("stat: too few fields");
    rest.remove_prefix(space);
  }
  std::uint64_t ticks = 0;
  if (!TakeNumber(rest, ticks)) return errors::Fail("stat: the start time is not a number");
  return ticks;
}

errors::Result<double> ResidentMemoryBytes() {
  auto text = ReadProcFile("/proc/self/statm");
  if (!text) return std::unexpected(text.error());
  std::string_view s = *text;
  std::uint64_t size = 0, resident = 0;
  // The file counts in pages, total size first; size is read only to get past it. With 4096-byte
  // pages, a resident count of 2500 gives 10240000 bytes.
  if (!TakeNumber(s, size) || !TakeNumber(s, resident)) {
    return errors::Fail("/proc/self/statm: unexpected content");
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

errors::Result<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::unexpected(errors::FromErrno(errno, "/proc/self/fd"));
  // Listing the directory opens a descriptor that shows up in the listing, so it is left out of
  // the count.
  const std::string own = std::to_string(::dirfd(dir));
  std::uint64_t count = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero before the loop and be saved before closedir.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++count;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(errors::FromErrno(err, "/proc/self/fd"));
  return static_cast<double>(count);
}

errors::Result<double> StartTimeSeconds() {
  auto stat = ReadProcFile("/proc/self/stat");
  if (!stat) return std::unexpected(stat.error());
  auto ticks = ParseStatStartTicks(*stat);
  if (!ticks) return std::unexpected(ticks.error());

  auto system = ReadProcFile("/proc/stat");
  if (!system) return std::unexpected(system.error());
  const std::size_t at = system->find("\nbtime ");
  // The leading newline ties the match to the start of a line, and 7 is the length of the searched
  // text, so s begins at the number. When nothing is found, the test below fails before s is used.
  std::string_view s = std::string_view(*system).substr(at == std::string::npos ? 0 : at + 7);
  std::uint64_t boot = 0;
  if (at == std::string::npos || !TakeNumber(s, boot)) {
    return errors::Fail("/proc/stat: no boot time");
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return errors::Fail("clock ticks per second unknown");
  // The boot time is in seconds since the epoch and the ticks count from boot: 1700000000 with
  // 12345 ticks at 100 per second gives 1700000123.45.
  return static_cast<double>(boot) + static_cast<double>(*ticks) / static_cast<double>(hz);
}

// Stops at the first gauge the registry refuses and returns that error; gauges added before it are
// not taken back.
errors::Status RegisterProcessMetrics(Registry& registry) {
  if (auto st = registry.AddCallbackGauge("process_resident_memory_bytes",
                                          "Resident memory size in bytes.",
                                          [] { return OrNothing(ResidentMemoryBytes()); });
      !st) {
    return st;
  }
  if (auto st = registry.AddCallbackGauge("process_open_fds", "Number of open file descriptors.",
                                          [] { return OrNothing(OpenFds()); });
      !st) {
    return st;
  }
  return registry.AddCallbackGauge("process_start_time_seconds",
                                   "Start time of the process since the Unix epoch in seconds.",
                                   [] { return OrNothing(StartTimeSeconds()); });
}

}  // namespace metrics
