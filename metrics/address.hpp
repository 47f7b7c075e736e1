// The address the metrics listener is given: tcp://HOST:PORT.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.hpp"

namespace metrics {

struct ListenAddress {
  // An IPv4 literal, an IPv6 literal (written in brackets, kept here without them),
  // "localhost", or empty for every address of the host.
  std::string host;
  std::uint16_t port = 0;  // 0: a port the kernel picks
};

// Parses "tcp://HOST:PORT". The port is required; a path, a query or user information are
// not allowed. The host is not looked up here: Endpoint::Start decides what it accepts.
errors::Result<ListenAddress> ParseListenAddress(const std::string& text);

}  // namespace metrics
