// The agent's side of the transfer: one TLS 1.3 connection with a client certificate, the
// 4-byte big-endian length and the document in one write, then one acknowledgement byte.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/args.hpp"
#include "errors/error.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace agent {

// The client's TLS context: the certificate chain and its key, the CA bundles (or the system's
// trust store) and the CRLs.
using TlsContext = std::shared_ptr<ssl_ctx_st>;

// Loads and checks every TLS file before anything is sent: a certificate, key, CA bundle or CRL
// that does not parse, a key of another certificate, a CRL of no CA of the bundle. The error
// names the file.
errors::Result<TlsContext> NewTlsContext(const ClientTls& tls);

struct SendOptions {
  ServiceAddress address;
  std::string serverName;                     // empty: the host of the address
  std::chrono::milliseconds timeout{30'000};  // the limit the messages name
  // When connecting, the handshake, sending and the acknowledgement must be over; by default
  // `timeout` from the call.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Delivers `document` and succeeds only when the acknowledgement 0x00 arrived. The error is one
// line that says what went wrong: the address, the TLS verification or the refused client
// certificate, or the missing acknowledgement. SIGPIPE must be ignored by the caller.
errors::Status Send(const SendOptions& options, const TlsContext& tls, std::string_view document);

}  // namespace agent
