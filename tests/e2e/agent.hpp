// A scripted agent for end-to-end tests: a real TLS 1.3 client with a client certificate that
// writes the given pieces (each with one write, optionally pausing between them) and then waits
// for the service's acknowledgement byte.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct AgentOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string certFile, keyFile;  // empty: no client certificate
  std::string caFile;             // verify the service against this CA; empty: no verification
  std::vector<std::string> writes;
  std::chrono::milliseconds pause{0};        // between writes
  std::chrono::milliseconds ackWait{15000};  // how long to wait for the acknowledgement
};

struct AgentResult {
  bool connected = false;
  bool handshake = false;
  std::string error;
  std::optional<unsigned char> ack;  // the byte the service sent, if any
  std::string serverCommonName;      // of the certificate the service presented
};

AgentResult RunAgent(const AgentOptions& options);

// The document with its 4-byte big-endian length in front.
std::string Frame(const std::string& document);

}  // namespace e2e
