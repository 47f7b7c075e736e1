// The service's threads, each running an I/O context of its own. A connection's handshake, its
// document and that document's fan-out stay on the context that took the connection: the
// scheduler never hands them between threads, and a connection's memory stays in the caches of
// the core that touched it last. The first context also runs what the whole service shares (the
// listener, signals, reloads, the metrics endpoint).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace service {

class IoPool {
 public:
  // `threads` contexts (at least one), none running yet.
  explicit IoPool(unsigned threads);
  // Stops the threads, then destroys every task still queued on any context while all of them
  // exist: a task on one context may hold sockets, timers or channels of another. A task handed
  // on by that destruction is destroyed with its context: Drain first where that matters.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& Main() { return *contexts_.front(); }
  boost::asio::io_context& At(std::size_t i) { return *contexts_.at(i); }
  std::size_t Size() const { return contexts_.size(); }

  // One thread per context, each running until Stop, even while it has nothing to do.
  void Run();
  // Stops every context and waits for its thread. Tasks not finished stay queued, not run.
  void Stop();
  // After Stop: destroys the tasks still queued, a round over every context at a time, until
  // `settled` says none is left (at most kDrainRounds rounds). One round is not enough: a task
  // destroyed on one context hands the unwinding of the task waiting for it to that task's
  // context, whose round may be over, and it would then outlive the contexts destroyed before
  // its own.
  void Drain(const std::function<bool()>& settled);
  static constexpr int kDrainRounds = 100;

 private:
  // An I/O context whose tasks can be destroyed before the context itself is.
  class Context : public boost::asio::io_context {
   public:
    // Run by one thread: the scheduler wakes no other thread for a task posted to it.
    Context() : io_context(1) {}
    using io_context::shutdown;
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace service
