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

// A run's signal queue: room for one signal; the signal task is its only reader.
using SignalQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Takes the process's signals from the moment the first run subscribes and hands each to the
// subscribed run's queue. A signal that arrives while the queue is full is dropped. One that
// arrives while no run is subscribed (between the stop and the next run of a reload) is kept
// for the next run, so a stop asked for during a reload is not lost.
class SignalHub : public std::enable_shared_from_this<SignalHub> {
 public:
  explicit SignalHub(boost::asio::any_io_executor ex);
  // Starts taking the signals; they no longer have their default effect on the process.
  void Start();
  void Subscribe(std::shared_ptr<SignalQueue> queue);
  // Closes the queue; nothing is delivered to it any more.
  void Unsubscribe(const std::shared_ptr<SignalQueue>& queue);
  void Stop();

 private:
  void Wait();
  void Deliver(int sig);

  boost::asio::signal_set signals_;
  std::mutex mu_;
  std::shared_ptr<SignalQueue> current_;
  std::optional<int> pending_;
};

}  // namespace service
