/*
 * Turns process signals into a pending reload or stop that the current run collects. Deliver
 * records the signal under the lock and sends the subscribed queue a bare wake-up; the reader
 * learns which signal it was from Take. What is pending belongs to the hub and not to a queue, so
 * a signal that arrives between two runs wakes the next subscriber.
 */
#include "cmd/tarvex/signals.hpp"

#include <utility>

namespace service {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
  }
  return "signal " + std::to_string(sig);
}

SignalHub::SignalHub(boost::asio::any_io_executor ex) : signals_(ex) {}

void SignalHub::Start() {
  for (int sig : reloadSigs) signals_.add(sig);
  Wait();
}

void SignalHub::Wait() {
  signals_.async_wait([self = shared_from_this()](boost::system::error_code ec, int sig) {
    if (ec) return;  // stopped
    self->Deliver(sig);
    self->Wait();
  });
}

void SignalHub::Deliver(int sig) {
  std::lock_guard lock(mu_);
  if (sig == SIGHUP) {
    reload_ = true;
  } else if (!stop_) {
    stop_ = sig;
  }
  WakeLocked();
}

void SignalHub::WakeLocked() {
  // A wake-up already waiting is enough: the reader takes everything pending from the hub.
  if (current_ && (stop_ || reload_)) current_->try_send(boost::system::error_code{}, 0);
}

void SignalHub::Subscribe(std::shared_ptr<SignalQueue> queue) {
  std::lock_guard lock(mu_);
  current_ = std::move(queue);
  WakeLocked();
}

void SignalHub::Unsubscribe(const std::shared_ptr<SignalQueue>& queue) {
  std::lock_guard lock(mu_);
  // A newer run may have subscribed already; its queue must stay in place.
  if (current_ == queue) current_.reset();
  queue->close();
}

std::optional<int> SignalHub::Take() {
  std::lock_guard lock(mu_);
  if (stop_) {
    // A stop wins over a pending reload: after SIGHUP and SIGTERM, Take returns SIGTERM and the
    // reload is dropped.
    reload_ = false;
    return std::exchange(stop_, std::nullopt);
  }
  if (reload_) {
    reload_ = false;
    return SIGHUP;
  }
  return std::nullopt;
}

void SignalHub::Stop() {
  boost::system::error_code ec;
  signals_.cancel(ec);
}

}  // namespace service
