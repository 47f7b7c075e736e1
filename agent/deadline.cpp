#include "agent/deadline.hpp"

#include <unistd.h>

#include <cstdlib>

#include "agent/args.hpp"
#include "agent/run.hpp"
#include "cli/parser.hpp"

namespace agent {

RunDeadline::RunDeadline(std::chrono::milliseconds limit)
    : limit_(limit), deadline_(Clock::now() + limit), thread_([this] { watch(); }) {}

RunDeadline::~RunDeadline() {
  Finish();
  thread_.join();
}

void RunDeadline::Waiting(std::string what) {
  std::lock_guard lock(mu_);
  waiting_ = std::move(what);
}

void RunDeadline::Write(int fd, std::string_view text) {
  std::lock_guard lock(mu_);
  cli::WriteAll(fd, text);
}

void RunDeadline::Finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  finished_.notify_all();
}

void RunDeadline::watch() {
  std::unique_lock lock(mu_);
  if (finished_.wait_until(lock, deadline_ + kGrace, [this] { return done_; })) return;
  // Whatever the run is blocked in cannot be interrupted safely; the process ends under the lock,
  // so the run's own end cannot slip a second line in.
  cli::WriteAll(STDERR_FILENO, StderrRecord(waiting_ + ": timed out after " + TimeoutText(limit_)));
  std::_Exit(kExitNotDelivered);
}

}  // namespace agent
