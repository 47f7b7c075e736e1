// One real TLS 1.3 connection on loopback between a server made from a given SSL_CTX and a plain
// OpenSSL client: blocking sockets, the server on its own thread, every wait bounded by socket
// timeouts. The server answers a completed handshake with one byte, as the service does.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "support/pki.hpp"
#include "tls/settings.hpp"
#include "tls/x509.hpp"

namespace testtls {

struct ClientOptions {
  // The client's certificate with its key, and further certificates sent after it in order.
  std::optional<testpki::Cert> cert;
  std::vector<testpki::Cert> chain;
  std::string serverName;                // SNI; empty sends none
  std::string sigalgs;                   // e.g. "ECDSA+SHA256"; empty keeps OpenSSL's list
  int maxVersion = 0;                    // e.g. TLS1_2_VERSION; 0 keeps OpenSSL's highest
  std::shared_ptr<SSL_SESSION> session;  // resume this session
};

struct HandshakeResult {
  // Server side.
  bool serverOk = false;
  std::string serverError;                              // the TLS library's error text
  std::optional<errors::Error> handshakeError;          // tarvex::HandshakeError after a failure
  std::optional<tarvex::RevocationRefusal> revocation;  // tarvex::HandshakeRevocation too
  std::vector<tarvex::X509Ptr> peerCerts;               // tarvex::PeerCertificates after success
  bool resumed = false;
  // Client side: handshake done and the server's byte received.
  bool clientOk = false;
  std::string clientError;
  int version = 0;                           // the protocol version the client negotiated
  std::vector<tarvex::X509Ptr> serverChain;  // as the client received it, leaf first
  std::shared_ptr<SSL_SESSION> session;      // for a later resumption
};

HandshakeResult Handshake(SSL_CTX* serverCtx, const ClientOptions& client);

}  // namespace testtls
