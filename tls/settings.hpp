// The server TLS settings built from a TlsServer record, and what the connection handler reads
// from a server-side TLS connection after its handshake.
#pragma once

#include <openssl/ssl.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "tls/config.hpp"
#include "tls/x509.hpp"

namespace tarvex {

namespace detail {
struct CtxState;
}

// One build of the TLS settings: an SSL_CTX with TLS 1.3 only, the certificate entries, the
// client-authentication mode and hook, and the key log file if the environment asked for one.
// Immutable once built and safe to share between threads; a reload builds new settings while
// connections keep the ones they started with.
class ServerTlsSettings {
 public:
  ServerTlsSettings(const ServerTlsSettings&) = delete;
  ServerTlsSettings& operator=(const ServerTlsSettings&) = delete;
  // Drops this reference to the SSL_CTX and closes the key log file.
  ~ServerTlsSettings();

  // The context the server's connections are made from. Still owned by the settings: a wrapper
  // that takes ownership (boost::asio::ssl::context) needs SSL_CTX_up_ref first.
  SSL_CTX* native() const { return ctx_; }

  // ServerCertName, or the local host name. The server does not use it in its own handshakes.
  const std::string& ServerName() const;
  ClientAuthType ClientAuth() const;
  const CertPool& RootCAs() const;
  // The CAs named in the certificate request and used by the verifying policies.
  const CertPool& ClientCAs() const;
  std::size_t CertificateCount() const;
  // The leaf of each certificate entry, in entry order.
  std::vector<X509Ptr> Leaves() const;

 private:
  friend struct TlsCommon;
  friend struct TlsServer;
  explicit ServerTlsSettings(SSL_CTX* ctx, std::shared_ptr<detail::CtxState> state);

  SSL_CTX* ctx_;
  std::shared_ptr<detail::CtxState> state_;
};

// Why the server's handshake on `ssl` failed, when the settings know better than the TLS
// library's own error: the hook's refusal (the parser's error, ErrNoCert, ErrNoValidCert), the
// verifying policies' own check, or a certificate pair that could not be used. Empty otherwise.
std::optional<errors::Error> HandshakeError(const SSL* ssl);

// What the revocation check refused, for the service's log.
struct RevocationRefusal {
  enum class Kind {
    Revoked,      // `subject` is revoked by its CA's CRL
    CrlExpired,   // the CRL of `issuer` has passed its next update
    NoCrl,        // no CRL of `issuer` is configured
    CrlUnusable,  // the CRL of `issuer` cannot be used (`reason` says why)
  };
  Kind kind = Kind::Revoked;
  int depth = 0;                          // of the certificate concerned; 0 is the client's own
  std::string subject;                    // of the certificate concerned, "CN=hv01,O=Example"
  std::string serial;                     // its serial number in hexadecimal
  std::string issuer;                     // the CA whose CRL was wanted
  std::optional<std::time_t> nextUpdate;  // of that CA's CRL, when one was used
  std::string reason;                     // the X.509 library's words
};

// The revocation check's refusal of the client on `ssl`, if that is why its handshake failed.
std::optional<RevocationRefusal> HandshakeRevocation(const SSL* ssl);

// The certificates the client presented, leaf first; empty if none. After a resumed handshake
// only the leaf is known.
std::vector<X509Ptr> PeerCertificates(const SSL* ssl);

// The subject's common name (the last one if there are several), empty if none.
std::string SubjectCommonName(X509* cert);

// The DNS names of the subject alternative name extension, in the order the certificate lists
// them.
std::vector<std::string> DnsNames(X509* cert);

}  // namespace tarvex
