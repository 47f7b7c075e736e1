// The TLS configuration file: the server's certificate pairs, extra CA bundles, the server name,
// the client-certificate policy and the client CA bundles, loaded by NewServer in one of four
// encodings, and the working state the TLS settings and the client-certificate hook are built
// from.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "tls/crl.hpp"
#include "tls/x509.hpp"

namespace tarvex {

class ServerTlsSettings;
class KeyLog;

// The largest configuration file NewServer reads.
inline constexpr std::size_t MaxTlsConfigSize = std::size_t{1} << 20;

// Client-certificate policies; the number is the client-authentication mode.
enum class ClientAuthType {
  NoClientCert = 0,
  RequestClientCert = 1,
  RequireAnyClientCert = 2,
  VerifyClientCertIfGiven = 3,
  RequireAndVerifyClientCert = 4,
};

inline constexpr std::string_view DefaultAuthPolicy = "RequireAnyClientCert";

// The policy of that exact name (case included), if any.
std::optional<ClientAuthType> ParseClientAuthType(std::string_view name);

// One server certificate with its key.
struct TlsCertPair {
  // PEM file with the certificate, any chain certificates and possibly the key.
  std::string Certificate;
  // PEM file with the key; absent when the key is in the certificate file.
  std::optional<std::string> Key;

  friend bool operator==(const TlsCertPair&, const TlsCertPair&) = default;
};

// One usable certificate pair as the TLS layer takes it.
struct CertEntry {
  std::vector<X509Ptr> chain;  // every certificate of the pair's files, in file order
  PkeyPtr key;                 // the last key found
  X509Ptr leaf;                // the last certificate without the CA flag
};

struct LoadedCerts {
  std::vector<CertEntry> entries;
  std::vector<X509Ptr> roots;
  std::vector<X509Ptr> intermediates;
};

// Adds what one pair's PEM text (certificate file, then key file) holds: every certificate to
// the roots or intermediates by kind, and the pair itself when it has a leaf and a key. A
// certificate or key block that does not parse is an error.
errors::Status AppendCertPair(std::string_view pem, LoadedCerts& out);

struct CaPems {
  std::vector<X509Ptr> roots;
  std::vector<X509Ptr> intermediates;
};

// How client certificates are verified: no host name, verification at the current time, and a
// chain is accepted when every certificate of it allows one of KeyUsages. With Crls, the leaf and
// every CA certificate of the chain are checked against them, and each CA of the chain needs one.
struct ClientAuthOpts {
  std::string DNSName;
  std::optional<CertPool> Intermediates;
  std::optional<CertPool> Roots;
  std::vector<ExtKeyUsage> KeyUsages;
  std::vector<SignedCrl> Crls;
};

// The settings that do not depend on the server role.
struct TlsCommon {
  std::optional<std::string> ServerCertName;
  // Absent when the file names no list; validation requires it.
  std::optional<std::vector<TlsCertPair>> Certs;
  std::vector<std::string> CACerts;

  // Working state, filled by ToTlsConfig.
  CertPool intermediates;
  CertPool roots;
  std::vector<X509Ptr> intermediatesSingle;
  std::vector<X509Ptr> rootsSingle;
  // The key log of the last settings built from this record; closed when they are rebuilt.
  std::weak_ptr<KeyLog> keylogBuf;

  // Certificates, root pool and key log: the role-independent part of the TLS settings, which
  // TlsServer::ToTlsConfig completes.
  errors::Result<std::shared_ptr<ServerTlsSettings>> ToTlsConfig();

  // Loads the certificate pairs; ErrNoCert when none yields a certificate entry.
  errors::Result<LoadedCerts> getCerts() const;
};

// The root record of the configuration file.
struct TlsServer : TlsCommon {
  std::optional<std::string> AuthEnforce;
  std::vector<std::string> ClientCaCerts;
  // PEM files of CRLs from the client CAs; empty: no revocation check.
  std::vector<std::string> ClientCrls;
  // False: no session tickets are issued, so no session resumes. Absent or true: one ticket per
  // connection, as always.
  std::optional<bool> SessionTickets;

  // Working state, filled by NewServer and never changed afterwards.
  std::optional<CertPool> clientIntermediates;
  std::optional<CertPool> clientRoots;
  std::vector<X509Ptr> clientIntermediatesSingle;
  std::vector<X509Ptr> clientRootsSingle;
  // The CRLs of ClientCrls in file order, each with the client CA that signed it.
  std::vector<LoadedCrl> clientCrls;
  ClientAuthOpts clientAuthOpts;

  // The complete server TLS settings: a fresh SSL_CTX on every call.
  errors::Result<std::shared_ptr<ServerTlsSettings>> ToTlsConfig();

  // The client-certificate hook on the DER certificates a client sent, leaf first. None means
  // accepted; otherwise the parser's error, ErrNoCert or ErrNoValidCert, and with CRLs also
  // ErrCertRevoked, ErrCrlExpired, ErrNoCrl or the revocation check's own reason.
  errors::Status authClientFunc(const std::vector<std::string>& rawCerts) const;
};

// Loads, defaults and validates the configuration file and loads the client CA bundles and the
// client CRLs.
errors::Result<std::shared_ptr<TlsServer>> NewServer(const std::string& path);

// Reads PEM bundles of CA certificates: blocks typed exactly "CERTIFICATE", sorted into roots
// and intermediates in bundle order; certificates without the CA flag are left out.
errors::Result<CaPems> parseCaPems(const std::vector<std::string>& paths);

// The validation of a decoded and defaulted record, one line per failed rule.
errors::Status ValidateTlsServer(const TlsServer& server);

}  // namespace tarvex
