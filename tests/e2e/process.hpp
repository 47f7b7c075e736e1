// Runs a program to its end and collects what it printed: the end-to-end tests' one tool.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct Command {
  std::vector<std::string> argv;
  // The environment of the child: the parent's minus every TARVEX_*/QD_* variable, plus these.
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  int timeoutSeconds = 30;
};

Outcome Run(const Command& cmd);

// A program running in the background while the test talks to it; its standard output and
// error go to files that can be read at any time. Killed when the object goes away.
class Background {
 public:
  explicit Background(const Command& cmd);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig) const;
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output (or error) holds the text; false when the time ran out.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                     bool inErr = false) const;
  // Waits for the program to end; nothing when the time ran out.
  std::optional<Outcome> Wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  std::string outPath_, errPath_;
  std::optional<Outcome> ended_;
};

// The process at or below `pid` whose command name is `comm`, found through the children lists
// of /proc; -1 when there is none. A program started through a wrapper is a descendant of it.
int FindProcess(int pid, const std::string& comm);

// The number of file descriptors the process has open; -1 when they cannot be listed.
int CountFds(int pid);

// True when the tests may use private mount namespaces (root with a working unshare).
bool CanIsolate();

// A plain HTTP/1.1 GET on loopback, chunked replies joined: the status (0 when no reply came)
// and the body.
std::pair<int, std::string> HttpGet(int port, const std::string& target);

}  // namespace e2e
