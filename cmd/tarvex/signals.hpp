// The signals the service reacts to, and the hub that hands them to the current run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace service {

// SIGHUP reloads; the others stop.
inline constexpr int reloadSigs[] = {SIGHUP, SIGQUIT, SIGINT, SIGTERM};
inline constexpr int stopSigs[] = {SIGQUIT, SIGINT, SIGTERM};

// "hangup", "interrupt", "quit", "terminated".
std::string SignalName(int sig);

// A run's signal queue: it only wakes the run's signal task, which then asks the hub what to
// do (SignalHub::Take); room for one wake-up, and the signal task is its only reader.
using SignalQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Takes the process's signals from the moment the first run subscribes and keeps what they ask
// for until a run's signal task takes it. Reloads coalesce: any number of SIGHUPs not yet taken
// make one reload. A stop is never dropped: it is kept whatever else arrives, while a reload
// runs and while no run is subscribed (between the stop and the next run of a reload), and it
// is taken before any reload still pending.
class SignalHub : public std::enable_shared_from_this<SignalHub> {
 public:
  explicit SignalHub(boost::asio::any_io_executor ex);
  // Starts taking the signals; they no longer have their default effect on the process.
  void Start();
  // Makes `queue` the one that is woken; it is woken at once when something is pending.
  void Subscribe(std::shared_ptr<SignalQueue> queue);
  // Closes the queue; it is not woken any more. What is pending stays for the next run.
  void Unsubscribe(const std::shared_ptr<SignalQueue>& queue);
  void Stop();

  // What the signal task acts on next: the first stop signal not taken yet, else SIGHUP when a
  // reload is pending, else nothing. Taking a stop also drops the reloads pending.
  std::optional<int> Take();

 private:
  void Wait();
  // Counts one signal the process received and wakes the subscribed queue.
  void Deliver(int sig);
  void WakeLocked();

  boost::asio::signal_set signals_;
  std::mutex mu_;
  std::shared_ptr<SignalQueue> current_;
  std::optional<int> stop_;
  bool reload_ = false;
};

}  // namespace service
