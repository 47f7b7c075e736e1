/*
 * Starts programs for the tests, with the parent's environment filtered, and offers small probes
 * of processes and HTTP ports. Run drains two pipes until the program closes them or its time is
 * up; Background sends output to temporary files instead, so that a test can read it again and
 * again while the program lives. A Background moves from running to ended once: Wait reaps the
 * process and stores the outcome, and from then on the pid is no longer signalled or waited for.
 * The probes below it keep no state apart from the cached answer of CanIsolate.
 */
#include "process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace e2e {

namespace {

// Reads until read() reports the end rather than asking for the size, as files in /proc give their
// size as 0. A file that cannot be opened looks the same as an empty one.
std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

std::vector<std::string> ChildEnv(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("TARVEX_") || kv.starts_with("QD_") || kv.starts_with("NOTIFY_SOCKET=")) {
      continue;
    }
    env.push_back(kv);
  }
  // Added after the filter, so a test can hand over a NOTIFY_SOCKET or TARVEX_ variable of its own
  // while inherited ones stay out.
  for (const auto& [k, v] : cmd.env) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

// Both streams are watched at once; read one after the other, a program that fills the second pipe
// would block forever. If no pipes can be made, the status stays -1.
Outcome Run(const Command& cmd) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};

  std::vector<std::string> envStrings = ChildEnv(cmd);
  std::vector<char*> envp, argv;
  // The pointers lead into the strings, so the string vectors must be complete before this and
  // stay unchanged until execve. All of it is built before fork, which leaves the child only
  // system calls to make.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    // The duplicates on 0, 1 and 2 lose the close-on-exec flag, while the pipe's own descriptors
    // keep it and vanish at execve.
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (cmd.cwd && chdir(cmd.cwd->c_str()) != 0) _exit(127);
    // No search through PATH: the first argument must be a path. A failure ends in 127, the status
    // shells use for a command not found, and _exit leaves the parent's copied buffers unflushed.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);

  Outcome result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cmd.timeoutSeconds);
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      // Reported later as 128 + 9 = 137, with the output gathered so far.
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with data still in the pipe, so it leads to a read too, and only a read
      // without data closes the stream. The -1 set then makes poll ignore that entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// mkostemp writes the final names into the templates, so the paths are copied only afterwards. The
// parent then closes both descriptors and reads through the paths, which leaves the child's write
// position alone.
Background::Background(const Command& cmd) {
  char outTmpl[] = "/tmp/e2e-out-XXXXXX";
  char errTmpl[] = "/tmp/e2e-err-XXXXXX";
  int outFd = mkostemp(outTmpl, O_CLOEXEC);
  int errFd = mkostemp(errTmpl, O_CLOEXEC);
  outPath_ = outTmpl;
  errPath_ = errTmpl;
  std::vector<std::string> envStrings = ChildEnv(cmd);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    if (cmd.cwd && chdir(cmd.cwd->c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
}

// After Wait has reaped the process its number may belong to another one, hence the check of
// `ended_`. Otherwise the kill is followed by a wait, so that no zombie remains.
Background::~Background() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

void Background::Signal(int sig) const {
  if (pid_ > 0 && !ended_) kill(pid_, sig);
}

std::string Background::Out() const {
  return ReadFile(outPath_);
}
std::string Background::Err() const {
  return ReadFile(errPath_);
}

// Looks at the whole output every 20 ms, so text printed before the call counts as well. To await
// a second occurrence, a caller has to count for itself.
bool Background::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                               bool inErr) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((inErr ? Err() : Out()).find(needle) != std::string::npos) return true;
    usleep(20000);
  }
  // One more look for text that came during the last pause; with a timeout of zero it is the only
  // one.
  return (inErr ? Err() : Out()).find(needle) != std::string::npos;
}

// A process can be reaped only once, so later calls return the stored outcome. The deadline is
// tested after waitpid, which gives even a zero timeout one try.
std::optional<Outcome> Background::Wait(std::chrono::milliseconds timeout) {
  if (ended_) return ended_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Outcome o;
      o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      o.out = Out();
      o.err = Err();
      ended_ = o;
      return ended_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(20000);
  }
}

// Breadth first, starting with `pid` itself. The kernel cuts command names to 15 characters, so
// `comm` must be given in that form.
int FindProcess(int pid, const std::string& comm) {
  namespace fs = std::filesystem;
  std::vector<int> queue = {pid};
  // Bounded: a process tree of a test is small.
  for (std::size_t i = 0; i < queue.size() && i < 1000; ++i) {
    const std::string dir = "/proc/" + std::to_string(queue[i]);
    std::string name = ReadFile(dir + "/comm");
    if (name.ends_with('\n')) name.pop_back();
    if (name == comm) return queue[i];
    std::error_code ec;
    // Children are listed per thread, so every task directory is read. A process that ends
    // meanwhile sets `ec` or yields empty files, and simply adds nothing.
    for (fs::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) {
      std::istringstream children(ReadFile((it->path() / "children").string()));
      for (int child; children >> child;) queue.push_back(child);
    }
  }
  return -1;
}

int CountFds(int pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Being root is not enough inside a restricted container, so a real unshare is tried, once per
// test program.
bool CanIsolate() {
  if (geteuid() != 0) return false;
  static const bool ok = [] {
    Outcome o = Run({{"/usr/bin/unshare", "-m", "/bin/true"}, {}, std::nullopt, 10});
    return o.status == 0;
  }();
  return ok;
}

std::pair<int, std::string> HttpGet(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for each read, not for the whole reply.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {0, ""};
  }
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  // In "HTTP/1.1 200" the status takes characters 9 to 11, so anything under 12 characters has
  // none.
  if (reply.size() < 12) return {0, reply};
  const auto body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return {std::stoi(reply.substr(9, 3)), ""};
  std::string head = reply.substr(0, body);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
    return {std::stoi(reply.substr(9, 3)), reply.substr(body + 4)};
  }
  // Prometheus sends its longer answers in chunks: a hexadecimal size, CRLF, the data, CRLF.
  std::string joined;
  // For "5\r\nhello\r\n0\r\n" counted from 0, the line ends at 1, the data starts at 3 and the
  // next size at 1 + 2 + 5 + 2 = 10, where the 0 ends the loop.
  for (std::size_t at = body + 4; at < reply.size();) {
    const auto eol = reply.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(reply.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    joined += reply.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return {std::stoi(reply.substr(9, 3)), joined};
}

}  // namespace e2e
