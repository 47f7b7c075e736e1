// The HTTP listener Prometheus scrapes: GET /metrics renders the registry, GET /healthz says
// whether the program is ready. Everything runs as coroutines on the executor it is given, one
// strand per connection; nothing in it blocks a thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "metrics/metric.hpp"
#include "metrics/registry.hpp"

namespace metrics {

namespace detail {
struct EndpointState;
}  // namespace detail

struct EndpointOptions {
  // How long a request may take to arrive, from the moment the connection waits for it (so
  // also an idle keep-alive connection) to its last header byte.
  std::chrono::milliseconds readTimeout{5000};
  // How long writing one response may take.
  std::chrono::milliseconds writeTimeout{10000};
  // Connections open at once. One beyond takes the place of the oldest connection that is
  // waiting for a complete request (idle, half sent, or kept alive after its answer); with
  // every connection being answered, it is closed as soon as it is accepted.
  std::size_t maxConnections = 16;
  // Counts the connections that gave way to a newer one; none: not counted.
  Counter* evictions = nullptr;
  // The request line and headers together; a request with more is answered 431.
  std::size_t maxHeaderBytes = 8 * 1024;
};

class Endpoint {
 public:
  // `address` is tcp://HOST:PORT (ParseListenAddress); HOST must be an IP address, "localhost"
  // (127.0.0.1) or empty (every address, IPv6 and IPv4). `ready` decides /healthz and runs on
  // the executor's threads; an empty one always says ready.
  Endpoint(boost::asio::io_context::executor_type executor, std::string address,
           std::shared_ptr<const Registry> registry, std::function<bool()> ready,
           EndpointOptions options = {});
  ~Endpoint();  // stops
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Opens the listening socket and starts accepting; an error when the address is not valid
  // or cannot be listened on, or when it was started before.
  errors::Status Start();
  // Closes the listener and every open connection. Returns at once; the closing happens on
  // the connections' strands.
  void Stop();

  // The port listened on, once started (the kernel's pick when the address said 0).
  std::uint16_t Port() const;
  // The connections open now.
  std::size_t Connections() const;

 private:
  std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace metrics
