// The agent's whole run ends by one deadline, whatever it waits for. The waits on the service's
// socket check the deadline themselves and say what timed out; libvirt's calls, opening a FIFO,
// a name lookup block inside C code that takes no deadline, so a watch thread ends the process
// itself: one dated line that names what the run was waiting for, and status 1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace agent {

class RunDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The watch acts this long after the deadline, so that a wait that checks the deadline itself
  // reports in its own words first.
  static constexpr std::chrono::milliseconds kGrace{500};

  // The run ends by now + limit.
  explicit RunDeadline(std::chrono::milliseconds limit);
  // Finishes the watch and joins its thread.
  ~RunDeadline();
  RunDeadline(const RunDeadline&) = delete;
  RunDeadline& operator=(const RunDeadline&) = delete;

  Clock::time_point Deadline() const { return deadline_; }
  std::chrono::milliseconds Limit() const { return limit_; }

  // What the run waits for from now on, as the line names it, e.g. "reading /srv/doc.json".
  void Waiting(std::string what);

  // Writes text to fd whole, never interleaved with the watch's line.
  void Write(int fd, std::string_view text);

  // From now on the watch never acts. When it is acting already, this blocks until it has
  // ended the process, so the run writes nothing after the watch's line.
  void Finish();

 private:
  void watch();

  const std::chrono::milliseconds limit_;
  const Clock::time_point deadline_;
  std::mutex mu_;  // held over Waiting, Write, Finish and the watch's last line and exit
  std::condition_variable finished_;
  bool done_ = false;
  std::string waiting_ = "the run";
  std::thread thread_;  // last: started once every other member is ready
};

}  // namespace agent
