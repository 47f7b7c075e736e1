// A PKI made with the openssl command-line tool, the way operators make theirs: each CA is a
// directory with a minimal index.txt, issues with "openssl ca", revokes with "openssl ca -revoke"
// and writes its CRL with "openssl ca -gencrl". The tool failing is a bug in the test setup and
// aborts with its output.
#pragma once

#include <string>
#include <vector>

#include "support/pki.hpp"

namespace testpki {

struct CliLeaf {
  std::string certPath;    // the certificate alone
  std::string keyPath;     // its key (PKCS #8)
  std::string chainPath;   // the certificate followed by its issuer's, when that is no root
  std::string issuerPath;  // that issuer's certificate alone; empty when it is the root
  Cert cert;               // the same, loaded
};

class OpensslCa {
 public:
  // A self-signed root when `issuer` is null, else an intermediate CA signed by it. Files go to
  // `dir`/`name`/.
  OpensslCa(const TempDir& dir, const std::string& name, OpensslCa* issuer = nullptr);

  const std::string& certPath() const { return certPath_; }
  const Cert& cert() const { return cert_; }
  bool isRoot() const { return issuer_ == nullptr; }

  // A leaf with the client-authentication usage (or server authentication with `server`), its
  // common name `cn` and DNS name `cn`.test. `withoutKeyIds` leaves out the key identifiers, so
  // that only its issuer's name links it to its issuer (a forgery's way in).
  CliLeaf IssueLeaf(const std::string& cn, bool server = false, bool withoutKeyIds = false);
  // Marks a certificate this CA issued as revoked in its index.txt.
  void Revoke(const std::string& certPath);
  // Writes the CRL of what index.txt holds now to `dir`/`name`/`file`; with `expired` its last
  // and next update lie in 2020. Returns the path.
  std::string GenCrl(const std::string& file, bool expired = false);

 private:
  std::string Ca(const std::string& args);  // runs "openssl ca" in this CA's directory
  std::string dir_, name_, certPath_, keyPath_;
  OpensslCa* issuer_;
  Cert cert_;
  int leaves_ = 0;
};

// Runs a shell command line; aborts with its output when it fails. Returns standard output.
std::string RunOrDie(const std::string& command);

// The CLI PKI of the revocation tests: a root with two intermediates, the second revoked by the
// root's CRL; a good and a revoked client under the first intermediate, a client under the
// revoked one, a client of the root, and a server certificate of the root. Each CA has its CRL.
struct CrlPki {
  explicit CrlPki(const TempDir& dir);
  OpensslCa root;
  OpensslCa intermediate;
  OpensslCa revokedIntermediate;
  CliLeaf server;              // CN "server", DNS server.test, serverAuth, issued by root
  CliLeaf good;                // CN "hv-good", issued by intermediate
  CliLeaf revoked;             // CN "hv-revoked", issued and revoked by intermediate
  CliLeaf underRevoked;        // CN "hv-orphan", issued by revokedIntermediate
  CliLeaf ofRoot;              // CN "hv-root", issued by root
  std::string clientCaBundle;  // root and both intermediates
  std::string rootCrl, intermediateCrl, revokedIntermediateCrl;
  std::string expiredIntermediateCrl;  // the intermediate's CRL with its next update in 2020
};

}  // namespace testpki
