/*
 * Probes the host for a log destination and returns a logger for it. GetLogger tries the journal
 * socket, then the devLog path, then the file candidates, and falls back to standard output. The
 * probes record their findings in `kinds`, and the second half turns that mask into one logger
 * object. The prefix is applied before Setup, because a file logger hands its prefix to the line
 * writer there.
 */
#include "logging/get_logger.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bitmask/bitmask.hpp"
#include "logging/file_logger.hpp"
#include "logging/std_logger.hpp"
#include "logging/syslog_logger.hpp"
#include "logging/systemd_logger.hpp"
#include "paths/paths.hpp"

namespace logging {

namespace {

// The journal counts as reachable when a datagram connection to its socket can be opened.
bool JournalReachable(const std::string& path) {
  sockaddr_un addr{};
  // Leaves room for the terminating zero that the zeroed struct supplies: with Linux's 108-byte
  // sun_path, the longest path accepted is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The directory part of a path: everything before the last "/", cleaned.
std::string DirOf(const std::string& path) {
  // "app.log" gives ".", "/app.log" gives "/", and "/var/log/app.log" gives "/var/log".
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return paths::Clean(path.substr(0, slash));
}

// The first candidate that can be opened for appending, resolved; its directory is made when
// the candidate does not exist yet. Candidates that fail are skipped without a word.
std::optional<std::string> FirstWritable(const std::vector<std::string>& candidates) {
  for (std::string candidate : candidates) {
    auto exists = paths::RealPathExists(candidate);
    // A check that fails is handled like a missing file: the directory is attempted, and testOpen
    // has the final say.
    if (!exists || !*exists) {
      if (!paths::MakeDirIfNotExist(DirOf(candidate))) continue;
    }
    if (testOpen(candidate).success) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// Opens with the same flags and mode as FileLogger::Setup, so a missing file is created and stays
// behind, empty, after a successful test.
TestOpenResult testOpen(const std::string& path) {
  int fd = ::open(path.c_str(), appendFlags | O_CLOEXEC, logPerm);
  if (fd < 0) return {false, errors::FromErrno(errno, "open " + path)};
  if (::close(fd) != 0) return {false, errors::FromErrno(errno, "close " + path)};
  return {true, std::nullopt};
}

GetLoggerResult GetLogger(bool enableDebug, const std::string& prefix, int logConfigFlags,
                          std::optional<std::vector<std::string>> logPaths,
                          const Environment& env) {
  bitmask::MaskBit kinds;
  std::string logPath;

  if (JournalReachable(env.journalSocket)) {
    kinds.AddFlag(LogJournald);
  } else {
    std::string devLog = env.devLog;
    paths::ExistsStat st = paths::RealPathExistsStat(devLog);
    // An error on a path that does not exist is passed over, and the search goes on to the log
    // files.
    if (st.exists && st.error) return {nullptr, st.error};
    if (st.exists && st.status && !S_ISREG(st.status->st_mode)) {
      kinds.AddFlag(LogSyslog);
    } else {
      // This bit is set even when a file is found, so LogFile must be tested before the standard
      // output branch below.
      kinds.AddFlag(LogStdout);
      if (auto found = FirstWritable(logPaths ? *logPaths : env.defLogPaths)) {
        logPath = std::move(*found);
        kinds.AddFlag(LogFile);
      }
    }
  }

  std::shared_ptr<Logger> logger;
  if (kinds.HasFlag(LogJournald)) {
    auto l = std::make_shared<SystemDLogger>(env.journalSocket, env.shmDir);
    l->EnableDebug = enableDebug;
    l->Prefix = defPrefix;
    logger = l;
  } else if (kinds.HasFlag(LogSyslog)) {
    auto l = std::make_shared<SyslogLogger>();
    l->EnableDebug = enableDebug;
    l->Prefix = defPrefix;
    l->Sockets = env.syslogSockets;
    logger = l;
  } else if (kinds.HasFlag(LogFile)) {
    auto l = std::make_shared<FileLogger>();
    l->EnableDebug = enableDebug;
    l->Prefix = defPrefix;
    l->LogFlags = logConfigFlags;
    l->Path = logPath;
    logger = l;
  } else {
    auto l = std::make_shared<StdLogger>();
    l->EnableDebug = enableDebug;
    l->Prefix = defPrefix;
    l->LogFlags = logConfigFlags;
    l->EnableStdOut = true;
    logger = l;
  }

  // defPrefix is already in place at this point, so skipping SetPrefix keeps it. An empty prefix
  // is not the sentinel and is passed on.
  if (prefix != prefixSentinel) {
    // The logger returned with this error has not been through Setup.
    if (auto st = logger->SetPrefix(prefix); !st) return {logger, st.error()};
  }
  if (auto st = logger->Setup(); !st) return {logger, st.error()};
  logger->Debug("logger initialized of type %T with prefix %v", *logger, logger->GetPrefix());
  return {logger, std::nullopt};
}

}  // namespace logging
