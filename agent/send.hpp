// The agent's side of the transfer: one TLS 1.3 connection with a client certificate, the
// 4-byte big-endian length and the document in one write, then one acknowledgement byte.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/args.hpp"
#include "errors/error.hpp"

namespace agent {

struct SendOptions {
  ServiceAddress address;
  ClientTls tls;
  std::chrono::milliseconds timeout{30'000};  // for everything from connecting to the ack
};

// Delivers `document` and succeeds only when the acknowledgement 0x00 arrived. The error is one
// line that says what went wrong: the address, the TLS verification or the refused client
// certificate, or the missing acknowledgement. SIGPIPE must be ignored by the caller.
errors::Status Send(const SendOptions& options, std::string_view document);

}  // namespace agent
